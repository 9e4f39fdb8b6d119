// Reading TERNOX.CFG into a settings record, with what is wrong with it.
#include "config/config_file.h"

#include <algorithm>
#include <climits>
#include <string>

#include "config/settings.h"
#include "config/settings_table.h"
#include "platform/platform.h"

// Turns a configuration file into a LoadedConfig: the settings, the line that set each one, the
// console messages and the problems. ReadConfiguration starts from the defaults, takes the first
// candidate that opens, has each entry from NextConfigEntry matched with the settings table, and
// sorts the problems by line. Everything gathers in that one record, and only ApplyConfiguration
// copies it into the global Settings and ConfigFilePath. LoadSettings joins the two steps and
// hands the messages on in between.
std::string ConfigErrorText(int32_t line_number) {
  return " <!!!> Config error in line " + std::to_string(line_number);
}

// Reads on past blank and comment-only lines, so one call may use up several; the caller asks
// ConfigLineNumber afterwards where the entry stood.
int32_t NextConfigEntry(ConfigReader* reader, ByteString* key, ByteString* value,
                        ByteString* raw) {
  ByteString line;
  for (;;) {
    int32_t code = ReadConfigLine(reader, &line);
    // Copied before the comment is cut, as CheckHookLine needs the full line to see what was lost.
    if (raw != nullptr) *raw = line;
    if (code != 0) return code;
    CutComment(&line);
    ByteString blank_test = line;
    SqueezeBlanks(&blank_test);
    TrimBlanks(&blank_test);
    if (!blank_test.empty()) break;
  }
  if (!SplitEntry(line, key, value)) {
    // Left in the reader as well as returned, since ReadFileInto asks TakeConfigError whether the
    // line is good.
    reader->errorCode = kConfigNoSeparator;
    return kConfigNoSeparator;
  }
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
  if (!note.empty()) loaded->console.push_back(note);
  // Set on success alone, so a file name that stays empty means that the defaults hold. The note
  // above is passed on either way.
  if (result == 0) loaded->file = path;
  if (error != nullptr) *error = result;
  return reader;
}

ConfigReader* FindConfigFile(const ByteString& config_name, LoadedConfig* loaded) {
  ConfigReader* reader = nullptr;
  size_t next = 0;
  if (!config_name.empty()) {
    // ConfigFilePlaces put the named file at index 0, so the loop below starts at 1 and does not
    // try it twice. When it cannot be opened, that becomes a problem and the search still goes on
    // through the other places.
    next = 1;
    int32_t error = 0;
    reader = OpenCandidate(config_name, loaded, &error);
    if (reader == nullptr) {
      loaded->console.push_back("Cannot open config file " + config_name.str());
      Add(loaded, 0,
          "the file named on the command line, " + config_name.str() +
              ", cannot be opened: " + DescribeError(error));
    }
  }
  for (; reader == nullptr && next < loaded->searched.size(); ++next) {
    reader = OpenCandidate(loaded->searched[next], loaded);
  }
  return reader;
}

// A hook whose line holds "#" or ";" loses what follows, whatever was meant by it.
// (A hook is never cut for its length: a line of 255 bytes leaves less than the
// 252 bytes a command line may have.)
void CheckHookLine(const SettingRow& row, const ByteString& raw, const ByteString& value,
                   int32_t line, LoadedConfig* loaded) {
  // The value alone cannot show a cut, so the comment is cut from the raw line again and the sizes
  // are compared; the first byte lost then stands at raw[cut.size()].
  ByteString cut = raw;
  CutComment(&cut);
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
  // npos is the largest size_t, so min gives whichever is found first: "FOO: BAR" is named as
  // "FOO". The result is npos only when the key holds neither, and only then is it shown whole.
  size_t end = std::min(text.find(' '), text.find(':'));
  if (end == std::string_view::npos) return "unknown key \"" + key.str() + "\": ignored";
  return "unknown key \"" + std::string(text.substr(0, end)) +
         "\" followed by more text (not shown): ignored";
}

void ReadFileInto(ConfigReader* reader, LoadedConfig* loaded) {
  ByteString key, value, raw;
  int failed_reads = 0;
  for (;;) {
    int32_t code = NextConfigEntry(reader, &key, &value, &raw);
    if (code == kConfigEndOfFile) break;
    int32_t line = ConfigLineNumber(reader);
    // A line without a separator was still read, so it resets the count; only read errors in a row
    // lead to giving up.
    bool read_failed = code != 0 && code != kConfigNoSeparator;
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
      // With a byte-order mark the cause has already been added as a problem; the console message
      // above is still sent.
      if (!bom) Add(loaded, line, UnknownKeyText(key));
    } else {
      // Noted even when ReadSetting then finds fault with the value, and overwritten when the key
      // comes again, so the last line counts.
      loaded->source_lines[SettingIndex(*row)] = line;
      bool error = false;
      std::string problem = ReadSetting(*row, value, &loaded->settings, &error);
      if (error) loaded->console.push_back(ConfigErrorText(line));
      if (!problem.empty()) Add(loaded, line, problem);
      if (row->kind == SettingKind::kHook) CheckHookLine(*row, raw, value, line, loaded);
    }
    // Tested after the line was reported, so the third failure in a row still leaves its message.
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

// The named file must stay first and appear only when not empty: FindConfigFile skips exactly one
// place on that ground.
std::vector<ByteString> ConfigFilePlaces(const ByteString& config_name) {
  std::vector<ByteString> places;
  if (!config_name.empty()) places.push_back(config_name);
  places.push_back(ProgramDirectory() + "TERNOX.CFG");
  ByteString etc = GetEnvValue("ETC");
  if (!etc.empty()) {
    if (etc.back() != '/') etc += '/';
    places.push_back(etc + "TERNOX.CFG");
  }
  if (!InstalledConfigFile().empty()) places.push_back(InstalledConfigFile());
  return places;
}

LoadedConfig ReadConfiguration(const ByteString& config_name) {
  LoadedConfig loaded;
  loaded.searched = ConfigFilePlaces(config_name);
  // The defaults go in first, so that keys the file leaves out, or a missing file, still give a
  // complete record.
  SetDefaults(&loaded.settings);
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

// Both globals are replaced together, so that ConfigFilePath keeps naming the file behind
// Settings.
void ApplyConfiguration(const LoadedConfig& loaded) {
  Settings = loaded.settings;
  ConfigFilePath = loaded.file;
}

LoadedConfig LoadSettings(const ByteString& config_name,
                          void (*pass_message)(const std::string& message)) {
  LoadedConfig loaded = ReadConfiguration(config_name);
  // Handed on before the record is put in force, so a callback that looked at Settings would still
  // see the earlier values.
  for (const std::string& message : loaded.console) pass_message(message);
  ApplyConfiguration(loaded);
  return loaded;
}
