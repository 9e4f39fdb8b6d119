// Reading TERNOX.CFG into a settings record, with what is wrong with it.
#include "config/config_file.h"

#include <algorithm>
#include <climits>
#include <string>

#include "config/settings_table.h"
#include "core/command_line.h"
#include "log/console_copy.h"
#include "log/event_log.h"
#include "log/hooks.h"
#include "platform/platform.h"

// Finds the configuration file, reads it line by line and fills a settings record, gathering
// console messages and problems on the way instead of stopping at a bad line. ReadConfiguration
// starts from the defaults, FindConfigFile picks the first candidate that opens, and ReadFileInto
// takes entries from NextConfigEntry and hands each value to ReadSetting. All of this works on a
// LoadedConfig; the global settings change only in ApplyConfiguration. The small text helpers edit
// a ByteString in place and are shared by these steps.
static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Without the cast, bytes from 0x80 up would be negative where char is signed and would be trimmed
// as control characters.
static bool IsSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

// The second search sees only what the first left, so the line ends at whichever mark comes first:
// "a;b#c" becomes "a;b" and then "a". Quotes give no protection.
void CutComment(ByteString* line) {
  size_t hash = line->view().find('#');
  if (hash != std::string_view::npos) line->Truncate(hash);
  size_t semicolon = line->view().find(';');
  if (semicolon != std::string_view::npos) line->Truncate(semicolon);
}

// A "=" anywhere wins over an earlier ":", so "PORT: a=b" splits into "PORT: a" and "b". Only a
// line without "=" is split at its first ":". With neither, `key` and `value` keep their old
// contents.
bool SplitEntry(const ByteString& line, ByteString* key, ByteString* value) {
  size_t at = line.view().find('=');
  if (at == std::string_view::npos) at = line.view().find(':');
  if (at == std::string_view::npos) return false;
  *key = line.view().substr(0, at);
  *value = line.view().substr(at + 1);
  return true;
}

// Turns each run of spaces and tabs into one space, so a single tab becomes a space too. The look
// back is into the original text, not the result.
void SqueezeBlanks(ByteString* text) {
  ByteString squeezed;
  for (size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    if (!IsBlank(c)) {
      squeezed += c;
    } else if (i == 0 || !IsBlank((*text)[i - 1])) {
      squeezed += ' ';
    }
  }
  *text = squeezed;
}

void TrimBlanks(ByteString* text) {
  // `view` points into the bytes of `text` itself, so the trimmed part is first copied into a new
  // string and only then assigned. Control characters go as well as blanks, which also removes the
  // CR of a CR LF line end.
  std::string_view view = text->view();
  while (!view.empty() && IsSpaceOrControl(view.back())) view.remove_suffix(1);
  while (!view.empty() && IsSpaceOrControl(view.front())) view.remove_prefix(1);
  *text = ByteString(view);
}

// Changes only a to z, whatever the locale; bytes of UTF-8 characters pass unchanged.
void UpperCase(ByteString* text) {
  ByteString upper;
  for (size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  *text = upper;
}

// 1 for on, 0 for off, 2 for a word that is neither. Case does not matter, but blanks do: " on"
// gives 2 unless the value was trimmed before.
int ParseSwitchWord(const ByteString& value) {
  ByteString word = value;
  UpperCase(&word);
  if (word == "ON" || word == "ENABLE" || word == "1") return 1;
  if (word == "OFF" || word == "DISABLE" || word == "0") return 0;
  return 2;
}

static int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Accepts an optional sign, then decimal digits or "$" with hexadecimal ones: "-$10" is -16. Only
// spaces around it are skipped, not tabs. `value` is written on success alone, so the caller's old
// number survives a bad text.
bool ParseConfigNumber(const ByteString& text, int32_t* value) {
  std::string_view rest = text.view();
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (!rest.empty() && rest.front() == '$') {
    rest.remove_prefix(1);
    if (rest.empty()) return false;
    for (char c : rest) {
      int digit = HexDigitValue(c);
      if (digit < 0) return false;
      magnitude = magnitude * 16 + static_cast<uint64_t>(digit);
      // Tested after each digit, so the 64-bit magnitude cannot overflow however long the text is.
      if (magnitude > 0xFFFFFFFFu) return false;
    }
  } else {
    if (rest.empty()) return false;
    for (char c : rest) {
      if (c < '0' || c > '9') return false;
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
      // The limit holds before the sign is applied, so decimals run from -2147483647 to
      // 2147483647; the lowest 32-bit value can be written as $80000000.
      if (magnitude > 2147483647u) return false;
    }
  }
  // Hexadecimal values are 32-bit two's-complement patterns: $FFFFFFFF is -1.
  uint32_t bits = static_cast<uint32_t>(magnitude);
  // Negating in unsigned arithmetic is defined for every pattern: 5 becomes 0xFFFFFFFB, which
  // reads as -5 once converted.
  if (negative) bits = 0u - bits;
  *value = static_cast<int32_t>(bits);
  return true;
}

std::string ConfigErrorText(int32_t line_number) {
  return " <!!!> Config error in line " + NumberText(line_number).str();
}

// Skips lines that are empty or hold only a comment and returns the next entry, 0 meaning a good
// one. `raw`, if given, receives the last line read with its comment still in place, even when
// reading failed; CheckHookLine depends on that.
int32_t NextConfigEntry(ConfigReader* reader, ByteString* key, ByteString* value,
                        ByteString* raw) {
  ByteString line;
  for (;;) {
    int32_t code = ReadConfigLine(reader, &line);
    if (raw != nullptr) *raw = line;
    if (code != 0) return code;
    CutComment(&line);
    // The test for an empty line works on a copy, so the blanks in the value are still there if
    // the reader's options do not ask for their removal.
    ByteString blank_test = line;
    SqueezeBlanks(&blank_test);
    TrimBlanks(&blank_test);
    if (!blank_test.empty()) break;
  }
  if (!SplitEntry(line, key, value)) {
    // Stored in the reader as well as returned, because ReadFileInto decides by TakeConfigError
    // whether the line is bad.
    reader->errorCode = kConfigNoSeparator;
    return kConfigNoSeparator;
  }
  // Keys are always normalized, so that " port " matches PORT; values change only as far as the
  // reader's options say.
  SqueezeBlanks(key);
  TrimBlanks(key);
  UpperCase(key);
  if (reader->options & kSqueezeBlanks) SqueezeBlanks(value);
  if (reader->options & kTrimBlanks) TrimBlanks(value);
  if (reader->options & kUpperCase) UpperCase(value);
  return reader->errorCode;
}

namespace {

void Add(LoadedConfig* loaded, int32_t line, std::string text) {
  loaded->problems.push_back(ConfigProblem{line, true, std::move(text)});
}

// Opens `path` and, when that works, remembers it as the file the settings came from.
ConfigReader* OpenCandidate(const ByteString& path, LoadedConfig* loaded,
                            int32_t* error = nullptr) {
  ConfigReader* reader = nullptr;
  std::string note;
  int32_t result = OpenConfigReader(&reader, path, &note);
  // The note is kept whether or not the file could be opened.
  if (!note.empty()) loaded->console.push_back(note);
  if (result == 0) loaded->file = path;
  if (error != nullptr) *error = result;
  return reader;
}

// Tries the places in a fixed order and returns the first reader that opens, or null when none
// does. A file named on the command line that cannot be opened is reported, but the search goes
// on, so settings may then come from another file. The caller closes the reader.
ConfigReader* FindConfigFile(const ByteString& config_name, LoadedConfig* loaded) {
  ConfigReader* reader = nullptr;
  if (!config_name.empty()) {
    int32_t error = 0;
    reader = OpenCandidate(config_name, loaded, &error);
    if (reader == nullptr) {
      loaded->console.push_back("Cannot open config file " + config_name.str());
      Add(loaded, 0,
          "the file named on the command line, " + config_name.str() +
              ", cannot be opened: " + DescribeError(error));
    }
  }
  if (reader == nullptr) reader = OpenCandidate(ProgramDirectory() + "TERNOX.CFG", loaded);
  if (reader == nullptr) {
    ByteString etc = GetEnvValue("ETC");
    if (!etc.empty()) {
      if (etc.back() != '/') etc += '/';
      reader = OpenCandidate(etc + "TERNOX.CFG", loaded);
    }
  }
  if (reader == nullptr && !InstalledConfigFile().empty()) {
    reader = OpenCandidate(InstalledConfigFile(), loaded);
  }
  return reader;
}

// A hook whose line holds "#" or ";" loses what follows, whatever was meant by it.
// (A hook is never cut for its length: a line of 255 bytes leaves less than the
// 252 bytes a command line may have.)
void CheckHookLine(const SettingRow& row, const ByteString& raw, const ByteString& value,
                   int32_t line, LoadedConfig* loaded) {
  ByteString cut = raw;
  CutComment(&cut);
  // Equal sizes mean there was no comment mark. Otherwise raw[cut.size()] is the mark itself:
  // "KEY=beep # x" is cut to 9 bytes and raw[9] is "#". An empty value runs nothing and needs no
  // warning.
  if (cut.size() == raw.size() || value.empty()) return;
  Add(loaded, line,
      std::string(row.key) + " is cut at \"" + raw[cut.size()] + "\": only \"" +
          value.str() +
          "\" runs (\"#\" and \";\" always start a comment; put the command in a "
          "script)");
}

// A key the table does not know, named without anything that may be a value typed
// into it ("NETWORK_PASSWORD: SECRET" split at a later "="): by the known key it
// begins with, else up to its first blank or ":", where a value would begin.
std::string UnknownKeyText(const ByteString& key) {
  if (const SettingRow* row = SettingKeyAtStart(key)) {
    return "the key " + std::string(row->key) +
           " is followed by more text before its \"=\" or \":\" (not shown): the line "
           "is ignored";
  }
  std::string_view text = key.view();
  // npos is the largest size_t, so min gives the nearer of the two marks and is npos only when
  // both are absent. "NOTE: X" is thus reported as "NOTE". Looking for a space is enough, since
  // the key's tabs have already become spaces.
  size_t end = std::min(text.find(' '), text.find(':'));
  if (end == std::string_view::npos) return "unknown key \"" + key.str() + "\": ignored";
  return "unknown key \"" + std::string(text.substr(0, end)) +
         "\" followed by more text (not shown): ignored";
}

// Takes entries until the end of the file. A bad line costs only itself: it is reported and the
// next one is read.
void ReadFileInto(ConfigReader* reader, LoadedConfig* loaded) {
  ByteString key, value, raw;
  int failed_reads = 0;
  for (;;) {
    int32_t code = NextConfigEntry(reader, &key, &value, &raw);
    if (code == kConfigEndOfFile) break;
    int32_t line = ConfigLineNumber(reader);
    bool read_failed = code != 0 && code != kConfigNoSeparator;
    // Counts failures in a row; a line that could be read, even one without a separator, sets it
    // back to 0.
    failed_reads = read_failed ? failed_reads + 1 : 0;
    bool bom = !read_failed && line == 1 && raw.view().starts_with("\xEF\xBB\xBF");
    if (bom) {
      Add(loaded, line,
          "the file begins with a byte-order mark, which hides the first key: save it "
          "without one");
    }
    const SettingRow* row = nullptr;
    if (TakeConfigError(reader) != 0) {
      loaded->console.push_back(ConfigErrorText(line));
      Add(loaded, line,
          read_failed ? "the line cannot be read: " + DescribeError(code)
                      : std::string("no \"=\" or \":\" on this line: it is ignored"));
    } else if ((row = FindSetting(key)) == nullptr) {
      loaded->console.push_back(ConfigErrorText(line));
      // A byte-order mark makes the first key unknown, and its own problem was added above; a
      // second one for the same cause is left out.
      if (!bom) Add(loaded, line, UnknownKeyText(key));
    } else {
      // When a key occurs twice the later line replaces the number here, as its value is read into
      // the same record.
      loaded->source_lines[SettingIndex(*row)] = line;
      bool error = false;
      // Two separate results: `error` adds the short console message, while a text in `problem`
      // goes into the list of problems.
      std::string problem = ReadSetting(*row, value, &loaded->settings, &error);
      if (error) loaded->console.push_back(ConfigErrorText(line));
      if (!problem.empty()) Add(loaded, line, problem);
      if (row->kind == SettingKind::kHook) CheckHookLine(*row, raw, value, line, loaded);
    }
    // Stands after the reporting, so the last failure is recorded too. It ends the loop for a file
    // whose reads keep failing without ever reaching its end.
    if (failed_reads == kMostFailedReads) break;
  }
  if (reader->restUnread) {
    std::string note = "Config file " + reader->name.str() + " is larger than " +
                       std::to_string(ConfigReader::kLargestFile) +
                       " bytes: the rest is not read";
    loaded->console.push_back(note);
    Add(loaded, 0,
        "the file is larger than " + std::to_string(ConfigReader::kLargestFile) +
            " bytes: the rest is not read");
  }
}

}  // namespace

LoadedConfig ReadConfiguration(const ByteString& config_name) {
  LoadedConfig loaded;
  SetDefaults(&loaded.settings);
  // 0 stands for "default" until ReadFileInto finds the key in the file.
  loaded.source_lines.assign(kSettingCount, 0);
  ConfigReader* reader = FindConfigFile(config_name, &loaded);
  if (reader == nullptr) {
    loaded.console.push_back("Config file not found. Using default settings.");
  } else {
    ReadFileInto(reader, &loaded);
    CloseConfigReader(&reader);
  }
  // By line; those without one at the end.
  std::stable_sort(loaded.problems.begin(), loaded.problems.end(),
                   [](const ConfigProblem& a, const ConfigProblem& b) {
                     return (a.line == 0 ? INT32_MAX : a.line) <
                            (b.line == 0 ? INT32_MAX : b.line);
                   });
  return loaded;
}

// The only step here that changes the global settings, so a configuration can be read and checked
// first and dropped without effect.
void ApplyConfiguration(const LoadedConfig& loaded) {
  Settings = loaded.settings;
  ConfigFilePath = loaded.file;
}

// Reads, passes on the messages, and only then puts the settings in force. The problems are not
// reported here; they go back to the caller in the returned record.
LoadedConfig LoadSettings() {
  LoadedConfig loaded = ReadConfiguration(ConfigName);
  // A console that takes nothing (a full pipe, a stopped terminal) must not hold
  // the start: these lines go the way the log's console copies go.
  for (const std::string& message : loaded.console) {
    PassMessageToConsole(message);
  }
  ApplyConfiguration(loaded);
  return loaded;
}
