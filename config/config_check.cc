// The configuration check: every setting with its source, and every problem.
#include "config/config_check.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "config/config_file.h"
#include "config/config_reader.h"
#include "config/settings.h"
#include "core/command_line.h"
#include "log/event_log.h"
#include "log/hooks.h"
#include "log/log_texts.h"
#include "platform/platform.h"
#include "ups/serial_port.h"

namespace {

// Judges the settings in force and the file they came from. Check drives the work: it has the file
// read again to learn which line set each key and which lines are faulty, then has the port, log,
// hooks and runtime directory tested on the machine, and sorts what was found. kKeys ties each key
// name to its field in the global Settings record, and SourceLines, indexed the same way, carries
// line numbers from the scan to the later checks. So the settings must be loaded first, and the
// scan must run before a check that reports a line.
enum class Kind { kText, kNumber, kSwitch, kHook, kSecret };

// The kind decides which of the three pointers is set; the other two are null, so look at kind
// before following one. The pointers lead into the global Settings record, so a row shows whatever
// is in force when it is read. fallback is message text only; nothing here puts it in force.
struct KeyInfo {
  const char* name;
  Kind kind;
  const ByteString* text;  // text, hook and secret keys
  const int32_t* number;   // number keys
  const bool* on;          // switch keys
  const char* fallback;    // number and switch keys: what a bad value gives
};

// In the order of the settings record.
const KeyInfo kKeys[] = {
    {"PORT", Kind::kText, &Settings.PORT, nullptr, nullptr, nullptr},
    {"SHUTDOWN_DELAY", Kind::kNumber, nullptr, &Settings.SHUTDOWN_DELAY, nullptr, "300"},
    {"EXEC_DOWN", Kind::kHook, &Settings.EXEC_DOWN, nullptr, nullptr, nullptr},
    {"EXEC_NOPOWER", Kind::kHook, &Settings.EXEC_NOPOWER, nullptr, nullptr, nullptr},
    {"EXEC_POWER", Kind::kHook, &Settings.EXEC_POWER, nullptr, nullptr, nullptr},
    {"EXEC_CONNECTION_LOST", Kind::kHook, &Settings.EXEC_CONNECTION_LOST, nullptr,
     nullptr, nullptr},
    {"EXEC_CONNECTION_OK", Kind::kHook, &Settings.EXEC_CONNECTION_OK, nullptr, nullptr,
     nullptr},
    {"LOG_NAME", Kind::kText, &Settings.LOG_NAME, nullptr, nullptr, nullptr},
    {"QUIET", Kind::kSwitch, nullptr, nullptr, &Settings.QUIET, "off"},
    {"POPUP_MSG", Kind::kSwitch, nullptr, nullptr, &Settings.POPUP_MSG, "on"},
    {"HARD_SHUTDOWN", Kind::kSwitch, nullptr, nullptr, &Settings.HARD_SHUTDOWN, "off"},
    {"HOOK_TIMEOUT", Kind::kNumber, nullptr, &Settings.HOOK_TIMEOUT, nullptr, "60"},
    {"LISTEN", Kind::kText, &Settings.LISTEN, nullptr, nullptr, nullptr},
    {"UPS_NAME", Kind::kText, &Settings.UPS_NAME, nullptr, nullptr, nullptr},
    {"USERS_FILE", Kind::kText, &Settings.USERS_FILE, nullptr, nullptr, nullptr},
    {"HOSTSYNC", Kind::kNumber, nullptr, &Settings.HOSTSYNC, nullptr, "15"},
    {"ANONYMOUS_READ", Kind::kSwitch, nullptr, nullptr, &Settings.ANONYMOUS_READ, "on"},
    {"NETWORK_USER", Kind::kText, &Settings.NETWORK_USER, nullptr, nullptr, nullptr},
    {"NETWORK_PASSWORD", Kind::kSecret, &Settings.NETWORK_PASSWORD, nullptr, nullptr,
     nullptr},
};
// Taken from the table itself, so SourceLines grows with it when a row is added.
constexpr size_t kKeyCount = std::size(kKeys);

// The effective value as the check shows it; never the password itself.
std::string ShownValue(const KeyInfo& key) {
  switch (key.kind) {
    case Kind::kNumber:
      return std::to_string(*key.number);
    case Kind::kSwitch:
      return *key.on ? "on" : "off";
    // Without this case the default branch would print the text in full.
    case Kind::kSecret:
      return key.text->empty() ? "(unset)" : "(set)";
    default:
      return key.text->empty() ? "(empty)" : key.text->str();
  }
}

// For each key, the line of the file that set it last; 0 when it kept its default.
using SourceLines = std::array<int32_t, kKeyCount>;

// Compares with the table's upper-case names, so ScanConfigFile trims and upper-cases the key
// first. The result indexes both kKeys and SourceLines; -1 must be ruled out before either is
// used.
int KeyIndex(const ByteString& key) {
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (key == kKeys[i].name) return static_cast<int>(i);
  }
  return -1;
}

void Add(std::vector<ConfigProblem>* problems, int32_t line, bool in_file,
         std::string text) {
  problems->push_back(ConfigProblem{line, in_file, std::move(text)});
}

// A number key takes what ParseConfigNumber takes; the time limits no negatives.
bool NumberIsUsable(const char* key, const ByteString& value) {
  int32_t number = 0;
  if (!ParseConfigNumber(value, &number)) return false;
  // HOOK_TIMEOUT = -5 parses but is refused, while SHUTDOWN_DELAY = -5 passes; 0 passes for both.
  return std::string_view(key) == "SHUTDOWN_DELAY" || number >= 0;
}

bool IsBlankByte(char c) { return c == ' ' || c == '\t'; }

// A hook whose line holds "#" or ";" loses what follows. A comment set off by a
// blank is taken as meant; one glued to the command, or one that leaves a quote
// open, is not.
void CheckHookCut(const ByteString& raw, const ByteString& cut, const ByteString& value,
                  const char* key, int32_t line, std::vector<ConfigProblem>* problems) {
  // Equal sizes mean that nothing was cut, and an empty value leaves no command to run by mistake.
  // This return also keeps raw[cut.size()] below within the line.
  if (cut.size() == raw.size() || value.empty()) return;
  size_t quotes = 0;
  // Both kinds of quote go into one count, and an odd total is taken as a quote left open: say "a
  // #1" keeps only the first mark and is reported although a blank stands before the "#".
  for (char c : value.view()) quotes += (c == '"' || c == '\'') ? 1 : 0;
  // The blank is looked for in cut, not in value, which may have been trimmed: run#2 leaves cut
  // ending in "n" and is glued, run #2 leaves it ending in a blank.
  bool glued = cut.size() > 0 && !IsBlankByte(cut[cut.size() - 1]);
  if (!glued && quotes % 2 == 0) return;
  Add(problems, line, true,
      std::string(key) + " is cut at \"" + raw[cut.size()] + "\": only \"" + value.str() +
          "\" runs (\"#\" and \";\" always start a comment; put the "
          "command in a script)");
}

// Judges the words from the file, as the Settings record holds only what became of them. Text,
// hook and secret keys are not looked at here, so a password does not reach these messages.
void CheckValue(int index, const ByteString& value, int32_t line,
                std::vector<ConfigProblem>* problems) {
  const KeyInfo& key = kKeys[index];
  std::string shown = value.empty() ? std::string("(empty)") : value.str();
  if (key.kind == Kind::kNumber && !NumberIsUsable(key.name, value)) {
    Add(problems, line, true,
        std::string(key.name) + " = " + shown +
            " is no number of seconds: " + key.fallback + " is used");
  } else if (key.kind == Kind::kSwitch && ParseSwitchWord(value) == 2) {
    Add(problems, line, true,
        std::string(key.name) + " = " + shown +
            " is no switch word (on, off, enable, disable, 1, 0): " + key.fallback +
            " is used");
  }
}

// Reads the file the settings came from once more, line by line, as the loader
// does, noting where each key was set and what is wrong with the lines.
void ScanConfigFile(SourceLines* sources, std::vector<ConfigProblem>* problems) {
  // Zeroed before the early returns, so that without a readable file every key counts as a
  // default.
  sources->fill(0);
  if (ConfigFilePath.empty()) return;
  ConfigReader* reader = nullptr;
  if (int32_t error = OpenConfigReader(&reader, ConfigFilePath)) {
    Add(problems, 0, true,
        "the configuration file " + ConfigFilePath.str() +
            " cannot be read again: " + DescribeError(error));
    return;
  }
  int failed_reads = 0;
  for (;;) {
    ByteString raw;
    int32_t code = ReadConfigLine(reader, &raw);
    if (code == kConfigEndOfFile) break;
    int32_t line = ConfigLineNumber(reader);
    if (code != 0) {
      Add(problems, line, true, "the line cannot be read: " + DescribeError(code));
      // Only failures in a row count, since a good read resets the counter. Without the limit, a
      // read that keeps failing could hold the loop forever, as it might never come to the end of
      // the file.
      if (++failed_reads == kMostFailedReads) break;
      continue;
    }
    failed_reads = 0;
    // The three bytes become part of the first key, so KeyIndex cannot find it; the flag keeps the
    // unknown-key message below from reporting the same cause twice.
    bool bom = line == 1 && raw.view().starts_with("\xEF\xBB\xBF");
    if (bom) {
      Add(problems, line, true,
          "the file begins with a byte-order mark, which hides the first key: save "
          "it without one");
    }
    ByteString cut = raw;
    CutComment(&cut);
    // Emptiness is tested on a copy, because SplitEntry must still get the line with its blanks:
    // those inside a value may matter.
    ByteString blank_test = cut;
    SqueezeBlanks(&blank_test);
    TrimBlanks(&blank_test);
    if (blank_test.empty()) continue;
    ByteString key, value;
    if (!SplitEntry(cut, &key, &value)) {
      Add(problems, line, true, "no \"=\" or \":\" on this line: it is ignored");
      continue;
    }
    SqueezeBlanks(&key);
    TrimBlanks(&key);
    UpperCase(&key);
    // The key is normalised in any case, the value only as far as the reader's options ask. This
    // has to match NextConfigEntry, or the check would judge another value than the one loaded.
    if (reader->options & kSqueezeBlanks) SqueezeBlanks(&value);
    if (reader->options & kTrimBlanks) TrimBlanks(&value);
    if (reader->options & kUpperCase) UpperCase(&value);
    int index = KeyIndex(key);
    if (index < 0) {
      if (!bom) Add(problems, line, true, "unknown key \"" + key.str() + "\": ignored");
      continue;
    }
    (*sources)[index] = line;
    // The line is noted before the value is judged, so a key with a bad value still points at its
    // line, and a key set twice keeps the later one.
    CheckValue(index, value, line, problems);
    if (kKeys[index].kind == Kind::kHook)
      CheckHookCut(raw, cut, value, kKeys[index].name, line, problems);
  }
  // Both ways out of the loop, end of file and too many failed reads, pass through here, so the
  // reader is closed on each.
  CloseConfigReader(&reader);
}

// A PORT of the form NAME@HOST[:PORT] names a UPS served over the network.
bool IsNetworkUps(const ByteString& port) {
  // ups@nas is a network name. @nas and ups@ lack one side, and /dev/serial/by-id/x@1 has a slash
  // before the "@", so these three are treated as devices.
  std::string_view text = port.view();
  size_t at = text.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < text.size() &&
         text.substr(0, at).find('/') == std::string_view::npos;
}

// Narrows step by step and reports at most one problem: a network name needs no local device, an
// empty PORT has none, and otherwise the path must exist, be a character device and answer as a
// terminal.
void CheckPort(int32_t line, std::vector<ConfigProblem>* problems) {
  if (IsNetworkUps(Settings.PORT)) return;
  if (Settings.PORT.empty()) {
    Add(problems, line, false, "PORT is empty: there is no device to open");
    return;
  }
  std::string device = PortDevicePath(Settings.PORT).str();
  std::string named = "PORT " + Settings.PORT.str() +
                      (device == Settings.PORT.str() ? "" : " (" + device + ")");
  PathStatus status{};
  if (int error = StatPath(device, &status)) {
    Add(problems, line, false, named + ": " + DescribeError(error));
    return;
  }
  // Anything but a character device gets ENOTTY without being probed, so a plain file or a
  // directory ends in the "not a terminal" message.
  int error = status.is_character_device ? ProbeTerminalDevice(device) : ENOTTY;
  if (error == ENOTTY) {
    Add(problems, line, false, named + " is not a terminal (no serial device)");
  } else if (error == EACCES || error == EPERM) {
    Add(problems, line, false,
        named + ": " + DescribeError(error) +
            " for this user (a member of the device's group, usually dialout, may "
            "open it)");
  } else if (error != 0) {
    Add(problems, line, false, named + ": " + DescribeError(error));
  }
}

// "/var/log/t.log" gives "/var/log", "/t.log" gives "/", and a bare "t.log" gives ".", the working
// directory.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void CheckLog(int32_t line, std::vector<ConfigProblem>* problems) {
  if (Settings.LOG_NAME.empty()) return;
  std::string path = Settings.LOG_NAME.str();
  std::string named = "LOG_NAME " + path;
  PathStatus status{};
  // An existing log is judged by itself, whatever its directory allows. A path that cannot be
  // looked up falls through to the directory tests, because the file would have to be created
  // there.
  if (StatPath(path, &status) == 0) {
    if (!status.is_regular_file) {
      Add(problems, line, false, named + " is no plain file: no log is written");
    } else if (int error = AccessPath(path, kMayWrite)) {
      Add(problems, line, false,
          named + " cannot be written: " + DescribeError(error) + ": no log is written");
    }
    return;
  }
  std::string directory = DirectoryOf(path);
  if (int error = StatPath(directory, &status)) {
    Add(problems, line, false,
        named + ": the directory " + directory + ": " + DescribeError(error) +
            ": no log is written");
  } else if (!status.is_directory) {
    Add(problems, line, false,
        named + ": " + directory + " is no directory: no log is written");
  } else if (int denied = AccessPath(directory, kMayWrite | kMaySearch)) {
    // Creating a file takes both write and search permission on its directory, so lacking either
    // one ends here.
    Add(problems, line, false,
        named + ": the directory " + directory +
            " is not writable: " + DescribeError(denied) + ": no log is written");
  }
}

// The program a hook starts: its first word, unless the shell does it itself or
// the word is made at run time.
std::string HookProgram(const ByteString& command_line) {
  std::string_view text = command_line.view();
  size_t end = text.find_first_of(" \t");
  // Without a blank, end is npos and substr takes the whole text: "poweroff" stays as it is, and
  // "shutdown -h now" gives "shutdown".
  std::string word(text.substr(0, end));
  static const char* const kShellWords[] = {
      ":",      ".",     "[",       "!",        "{",     "(",      "alias", "break",
      "case",   "cd",    "command", "continue", "echo",  "eval",   "exec",  "exit",
      "export", "false", "for",     "if",       "kill",  "printf", "read",  "return",
      "set",    "shift", "test",    "times",    "trap",  "true",   "type",  "ulimit",
      "umask",  "unset", "until",   "wait",     "while",
  };
  for (const char* shell_word : kShellWords) {
    if (word == shell_word) return std::string();
  }
  // Quotes, expansions, assignments and operators mean that the word is not yet a file name:
  // LANG=C or $HOME/bin/x cannot be looked up as it stands. The empty result tells CheckHooks to
  // say nothing, not that the program is absent.
  if (word.find_first_of("\"'`$=(){}*?[~;&|<>\\") != std::string::npos) {
    return std::string();
  }
  return word;
}

void CheckHooks(const SourceLines& sources, std::vector<ConfigProblem>* problems) {
  ByteString processor = GetEnvValue("COMSPEC");
  if (!processor.empty() && !IsExecutableCommand(processor.str())) {
    Add(problems, 0, false,
        "COMSPEC " + processor.str() + " is no program that can run: no hook runs");
  }
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (kKeys[i].kind != Kind::kHook) continue;
    if (kKeys[i].text->empty()) continue;
    std::string program = HookProgram(*kKeys[i].text);
    if (!program.empty() && !IsExecutableCommand(program)) {
      Add(problems, sources[i], false,
          std::string(kKeys[i].name) + ": the program \"" + program +
              "\" is not found (or may not be run): the hook will fail");
    }
  }
}

void CheckRuntimeDirectory(std::vector<ConfigProblem>* problems) {
  std::string directory = RuntimeDirectory();
  std::string named = "the runtime directory " + directory;
  std::string meaning = ": -check and requests will not reach the daemon";
  PathStatus status{};
  // A missing directory is no problem in itself: if the parent allows writing and searching, it
  // can still be made and nothing is added.
  if (StatPath(directory, &status) != 0) {
    std::string parent = DirectoryOf(directory);
    if (int error = AccessPath(parent, kMayWrite | kMaySearch)) {
      Add(problems, 0, false,
          named + " cannot be made (" + parent + ": " + DescribeError(error) + ")" + meaning);
    }
    return;
  }
  if (!status.is_directory) {
    Add(problems, 0, false, named + " is no directory" + meaning);
  } else if (status.owner != 0 && status.owner != EffectiveUserId()) {
    // Root and the user this process runs as are the two accepted owners.
    Add(problems, 0, false,
        named + " belongs to another user (uid " + std::to_string(status.owner) +
            ") and is not trusted" + meaning);
  } else if ((status.mode & 022) != 0) {
    // 022 picks the write bits of group and others: 0755 & 022 is 0 and goes on to the access
    // test, 0775 & 022 is 020 and ends here, even if the group is the user's own.
    Add(problems, 0, false,
        named + " may be written by others and is not trusted" + meaning);
  } else if (int error = AccessPath(directory, kMayWrite | kMaySearch)) {
    Add(problems, 0, false, named + ": " + DescribeError(error) + meaning);
  }
}

void CheckNamedFile(std::vector<ConfigProblem>* problems) {
  // Equality means that the named file is the one loaded. Otherwise the settings came from another
  // place or are the defaults, and the file is opened once more just to learn the reason.
  if (ConfigName.empty() || ConfigFilePath == ConfigName) return;
  int handle = -1;
  int error = OpenFileForReading(ConfigName.str(), &handle);
  // The file may open now although the settings did not come from it; the handle is then given
  // back and the message carries no reason.
  if (error == 0) CloseFile(handle);
  Add(problems, 0, true,
      "the file named on the command line, " + ConfigName.str() + ", cannot be opened" +
          (error != 0 ? ": " + DescribeError(error) : std::string()));
}

std::vector<ConfigProblem> Check(bool check_port, bool check_runtime_directory,
                                 SourceLines* sources) {
  std::vector<ConfigProblem> problems;
  CheckNamedFile(&problems);
  ScanConfigFile(sources, &problems);
  // 0 and 7 are the places of PORT and LOG_NAME in kKeys; moving rows there without changing these
  // numbers would put the wrong lines on the problems.
  if (check_port) CheckPort((*sources)[0], &problems);
  CheckLog((*sources)[7], &problems);
  CheckHooks(*sources, &problems);
  if (check_runtime_directory) CheckRuntimeDirectory(&problems);
  // By line; those without one at the end.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const ConfigProblem& a, const ConfigProblem& b) {
                     return (a.line == 0 ? INT32_MAX : a.line) <
                            (b.line == 0 ? INT32_MAX : b.line);
                   });
  return problems;
}

// Builds the list for the report alone and opens nothing; $ETC is read anew here.
std::string SearchedPlaces() {
  std::string places;
  if (!ConfigName.empty()) places += ConfigName.str() + ", ";
  places += ProgramDirectory().str() + "TERNOX.CFG";
  ByteString etc = GetEnvValue("ETC");
  if (!etc.empty()) {
    // ETC=/etc and ETC=/etc/ both give /etc/TERNOX.CFG.
    if (etc.back() != '/') etc += '/';
    places += ", " + etc.str() + "TERNOX.CFG";
  }
  ByteString installed = InstalledConfigFile();
  if (!installed.empty()) places += ", " + installed.str();
  return places;
}

}  // namespace

std::vector<ConfigProblem> CheckConfiguration(bool check_port,
                                              bool check_runtime_directory) {
  // Left uninitialised here, since ScanConfigFile zeroes it before a check reads it. The lines
  // serve only the checks and are then dropped.
  SourceLines sources;
  return Check(check_port, check_runtime_directory, &sources);
}

std::string ConfigProblemText(const ConfigProblem& problem) {
  if (problem.line == 0) return problem.text;
  return "line " + std::to_string(problem.line) + ": " + problem.text;
}

// Runs all the checks, gathers the report in one string and writes it in one call. The result
// depends on the problems alone: having no configuration file still gives 0 when the defaults
// raise none.
int ReportConfigCheck() {
  SourceLines sources;
  std::vector<ConfigProblem> problems = Check(true, true, &sources);
  std::string report = "Looked for the configuration in: " + SearchedPlaces() + "\r\n";
  report += ConfigFilePath.empty()
                ? std::string("Configuration file: none, the defaults hold\r\n")
                : "Configuration file: " + ConfigFilePath.str() + "\r\n";
  report += "\r\nSettings:\r\n";
  for (size_t i = 0; i < kKeyCount; ++i) {
    std::string source = sources[i] == 0
                             ? std::string("default")
                             : ConfigFilePath.str() + ":" + std::to_string(sources[i]);
    report += "   " + std::string(kKeys[i].name) + " = " + ShownValue(kKeys[i]) + "   (" +
              source + ")\r\n";
  }
  report += "\r\n";
  for (const ConfigProblem& problem : problems) {
    report += "Problem: " + ConfigProblemText(problem) + "\r\n";
  }
  report += problems.empty()
                ? std::string("No problems found.\r\n")
                : std::to_string(problems.size()) +
                      (problems.size() == 1 ? " problem" : " problems") + " found.\r\n";
  WriteConsole(report);
  return problems.empty() ? 0 : 1;
}

// Keeps the order it is given, so a list from CheckConfiguration is logged by line, with the
// problems that have none last.
void LogConfigProblems(const std::vector<ConfigProblem>& problems) {
  for (const ConfigProblem& problem : problems) {
    LogEvent(ConfigWarningText(problem.line != 0, ConfigProblemText(problem)));
  }
}
