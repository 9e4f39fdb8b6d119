// The configuration check: every setting with its source, and every problem.
#include "check/config_check.h"

#include <algorithm>
#include <climits>
#include <string>

#include "config/config_file.h"
#include "config/served_ups.h"
#include "config/settings.h"
#include "config/settings_table.h"
#include "config/tls_settings.h"
#include "log/event_log.h"
#include "log/hooks.h"
#include "log/log_file.h"
#include "log/log_texts.h"
#include "config/listen_address.h"
#include "net/listen_check.h"
#include "net/requests.h"
#include "net/server_tls.h"
#include "net/tls.h"
#include "net/users_file.h"
#include "platform/platform.h"
#include "ups/protocol.h"
#include "ups/serial_port.h"

namespace {

// Judges a loaded configuration against the machine it is to run on and reports the outcome.
// CheckConfiguration starts from the problems the loader found, lets the Check functions append
// theirs to the same vector through Add, and sorts the result. ReportConfigCheck prints that list
// along with the settings and their sources and turns it into a result code, while
// LogConfigProblems sends a list to the event log. A line of 0 means that no line of the file can
// be named; the sort, the problem text and the log wording depend on it.
void Add(std::vector<ConfigProblem>* problems, int32_t line, bool in_file,
         std::string text) {
  problems->push_back(ConfigProblem{line, in_file, std::move(text)});
}

// Gives 0 for a setting that holds its default. The result of FindSetting is dereferenced
// unchecked, so `key` must be a name in the settings table.
int32_t SourceLine(const LoadedConfig& loaded, const char* key) {
  return loaded.source_lines[SettingIndex(*FindSetting(key))];
}

// A served UPS has no device here; a bad one is a problem of the file's text.
void CheckPort(const LoadedConfig& loaded, std::vector<ConfigProblem>* problems) {
  const ByteString& port = loaded.settings.PORT;
  int32_t line = SourceLine(loaded, "PORT");
  if (ClassifyPort(port) != PortKind::kSerialDevice) return;
  if (port.empty()) {
    Add(problems, line, false, "PORT is empty: there is no device to open");
    return;
  }
  std::string device = PortDevicePath(port).str();
  // The path is added only where it differs from the setting: if ttyS0 resolves to /dev/ttyS0, the
  // text reads "PORT ttyS0 (/dev/ttyS0)".
  std::string named =
      "PORT " + port.str() + (device == port.str() ? "" : " (" + device + ")");
  PathStatus status{};
  if (int error = StatPath(device, &status)) {
    Add(problems, line, false, named + ": " + DescribeError(error));
    return;
  }
  // Anything but a character device gets ENOTTY without being probed, so a regular file or a
  // directory ends in the same message as a character device that turns out to be no terminal.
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

// Works on the text alone, without asking the file system: "logs/a.log" gives "logs", a bare
// "a.log" gives ".", and "/a.log" gives "/" where a plain cut would leave an empty string.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Adds at most one problem, the first that applies: the log's own refusal, then the file if it
// exists, then the directory it would be created in. An empty LOG_NAME asks for no log and passes.
void CheckLog(const LoadedConfig& loaded, std::vector<ConfigProblem>* problems) {
  if (loaded.settings.LOG_NAME.empty()) return;
  int32_t line = SourceLine(loaded, "LOG_NAME");
  std::string path = loaded.settings.LOG_NAME.str();
  std::string named = "LOG_NAME " + path;
  // What the log itself refuses, in its words.
  std::string refusal = LogFileRefusal(path.c_str());
  if (!refusal.empty()) {
    Add(problems, line, false, named + ": " + refusal + ": no log is written");
    return;
  }
  PathStatus status{};
  // An existing file needs only to be writable itself, so its directory is not judged. Any failure
  // of this call, not just a missing file, leads on to the directory.
  if (StatPath(path, &status) == 0) {
    if (int error = AccessPath(path, kMayWrite)) {
      Add(problems, line, false,
          named + " cannot be written: " + DescribeError(error) + ": no log is written");
    }
    return;
  }
  std::string directory = DirectoryOf(path);
  // Creating a file takes a directory that exists, is a directory and grants both write and search
  // permission. Each test runs only once the one before it has passed.
  if (int error = StatPath(directory, &status)) {
    Add(problems, line, false,
        named + ": the directory " + directory + ": " + DescribeError(error) +
            ": no log is written");
  } else if (!status.is_directory) {
    Add(problems, line, false,
        named + ": " + directory + " is no directory: no log is written");
  } else if (int denied = AccessPath(directory, kMayWrite | kMaySearch)) {
    Add(problems, line, false,
        named + ": the directory " + directory +
            " is not writable: " + DescribeError(denied) + ": no log is written");
  }
}

// The program a hook starts: its first word, unless the shell does it itself or
// the word is made at run time.
std::string HookProgram(const ByteString& command_line) {
  // An empty result means that the program cannot be judged, and CheckHooks then reports nothing.
  // "/bin/mail -s low" gives "/bin/mail"; a line that starts with a blank gives an empty word and
  // so goes unchecked.
  std::string_view text = command_line.view();
  size_t end = text.find_first_of(" \t");
  std::string word(text.substr(0, end));
  // The shell handles these words itself, so looking for a program file of that name would raise
  // false problems.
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
  // With one of these characters the shell expands, splits or reinterprets the word before running
  // anything: "$HOME/warn" and "mail;sync" are not file names as they stand, and in "LANG=C mail"
  // the first word is an assignment.
  if (word.find_first_of("\"'`$=(){}*?[~;&|<>\\") != std::string::npos) {
    return std::string();
  }
  return word;
}

void CheckHooks(const LoadedConfig& loaded, std::vector<ConfigProblem>* problems) {
  ByteString processor = GetEnvValue("COMSPEC");
  if (!processor.empty() && !IsExecutableCommand(processor.str())) {
    Add(problems, 0, false,
        "COMSPEC " + processor.str() + " is no program that can run: no hook runs");
  }
  for (size_t i = 0; i < kSettingCount; ++i) {
    const SettingRow& row = kSettingRows[i];
    if (row.kind != SettingKind::kHook) continue;
    // `row.text` is a pointer to a member of the settings record, which lets one loop reach each
    // hook in the table. The index `i` also selects the entry in `source_lines`, so the two must
    // keep the same order.
    const ByteString& command = loaded.settings.*row.text;
    if (command.empty()) continue;
    std::string program = HookProgram(command);
    if (!program.empty() && !IsExecutableCommand(program)) {
      Add(problems, loaded.source_lines[i], false,
          std::string(row.key) + ": the program \"" + program +
              "\" is not found (or may not be run): the hook will fail");
    }
  }
}

// A directory that cannot be found is no problem as long as this user could create it in its
// parent. An existing one must be a directory, belong to root or the effective user, be closed to
// writing by others, and be writable and searchable; only the first rule broken is reported.
void CheckRuntimeDirectory(std::vector<ConfigProblem>* problems) {
  std::string directory = RuntimeDirectory();
  std::string named = "the runtime directory " + directory;
  std::string meaning = ": -check and requests will not reach the daemon";
  PathStatus status{};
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
    Add(problems, 0, false,
        named + " belongs to another user (uid " + std::to_string(status.owner) +
            ") and is not trusted" + meaning);
  } else if ((status.mode & 022) != 0) {
    // The mask is octal 022, write permission for the group and for others: mode 0755 passes,
    // while 0775 leaves 020 and is reported.
    Add(problems, 0, false,
        named + " may be written by others and is not trusted" + meaning);
  } else if (int error = AccessPath(directory, kMayWrite | kMaySearch)) {
    Add(problems, 0, false, named + ": " + DescribeError(error) + meaning);
  }
}

// The accounts of a server that serves: what the daemon will log when it reads them.
void CheckUsersFile(const LoadedConfig& loaded, std::vector<ConfigProblem>* problems) {
  if (loaded.settings.LISTEN.empty()) return;
  std::vector<std::string> found;
  (void)ReadUsersFile(UsersFilePath(loaded.settings, loaded.file).str(), &found);
  for (std::string& text : found) {
    // The line is where the configuration sets USERS_FILE, not a line inside the users file.
    Add(problems, SourceLine(loaded, "USERS_FILE"), false, std::move(text));
  }
}

// Whether a Ternox serves at `address`: a port held by the daemon of this
// configuration is no problem of it.
bool TernoxServes(const ListenAddress& address) {
  constexpr int64_t kAskLimitMs = 1000;
  // The deadline is set once and handed to connecting, asking, reading and logging out, so the
  // steps share one second instead of each getting its own.
  int64_t deadline = MonotonicMilliseconds() + kAskLimitMs;
  int handle = -1;
  if (ConnectToServer(address.host, address.port, deadline, &handle) != 0) return false;
  std::string reply;
  if (SendToServer(handle, "VER\n", deadline) == 0) {
    char bytes[256];
    size_t count = 0;
    // The reply may arrive in pieces. Reading ends at a newline, at 256 bytes, on an error or when
    // nothing more comes; as the size is tested before each read, the last piece may carry the
    // reply past 256.
    while (reply.find('\n') == std::string::npos && reply.size() < sizeof bytes &&
           ReceiveFromServer(handle, bytes, sizeof bytes, deadline, &count) == 0 && count > 0)
      reply.append(bytes, count);
  }
  (void)SendToServer(handle, "LOGOUT\n", deadline);
  CloseServerConnection(handle);
  // `rfind` from position 0 tests for a prefix only. Including the line end makes the version fill
  // the whole first line, so a longer text that merely begins with it does not count.
  return reply.rfind(std::string(kServerVersion) + "\n", 0) == 0 ||
         reply.rfind(std::string(kServerVersion) + "\r\n", 0) == 0;
}

// Each LISTEN address as the daemon will judge it.
void CheckListen(const LoadedConfig& loaded, std::vector<ConfigProblem>* problems) {
  std::vector<std::string> bad;  // the text's own problems, told with the others
  for (const ListenAddress& address : ParseListenSetting(loaded.settings.LISTEN.view(), &bad)) {
    int handle = -1;
    // The test is a real attempt to open the address. The handle is closed at once, so the check
    // does not hold on to a port the daemon needs.
    std::string problem = OpenListenAddress(address, &handle);
    if (handle >= 0) CloseConnection(handle);
    // The server is asked only after opening has failed, which spares free addresses the network
    // exchange and its wait.
    if (problem.empty() || TernoxServes(address)) continue;
    Add(problems, SourceLine(loaded, "LISTEN"), false, std::move(problem));
  }
}

// TLS as the daemon will meet it: the server's certificate and key, which must
// serve, and a secondary's means of judging its server.
void CheckTls(const LoadedConfig& loaded, bool tls_files,
              std::vector<ConfigProblem>* problems) {
  const SettingsRecord& settings = loaded.settings;
  if (!settings.LISTEN.empty() && TlsModeOf(settings.TLS) != TlsMode::kOff) {
    // The settings are judged before the files: a contradiction between them is reported alone,
    // and the certificate and key are loaded only when there is none and the caller wants files
    // checked.
    std::string problem = TlsFilesSettingProblem(settings);
    if (!problem.empty()) {
      Add(problems, SourceLine(loaded, settings.TLS_KEY.empty() ? "TLS_CERTIFICATE"
                                                                 : "TLS_KEY"),
          true, problem + ": TLS is not offered");
    } else if (tls_files) {
      ServerTls tls;
      bool made = false;
      // Only kFailed is a problem. A pair still to be made is a normal state, which
      // TlsCertificateLine announces; the loaded `tls` itself is discarded.
      if (LoadServerTls(settings, loaded.file, false, kTlsPairHere, &tls, &made, &problem) ==
          ServerTlsState::kFailed)
        Add(problems, SourceLine(loaded, "TLS"), false,
            problem + ": TLS is not offered");
    }
  }
  // The rest concerns this machine as a client of another server, so it applies only when PORT
  // names a served UPS. It does not depend on LISTEN.
  if (ClassifyPort(settings.PORT) != PortKind::kServedUps) return;
  TlsMode mode = TlsModeOf(settings.NETWORK_TLS);
  if (mode == TlsMode::kRequired && settings.NETWORK_FINGERPRINT.empty() &&
      settings.NETWORK_CA.empty()) {
    Add(problems, SourceLine(loaded, "NETWORK_TLS"), true,
        "NETWORK_TLS = required needs NETWORK_FINGERPRINT or NETWORK_CA to know the "
        "server by: every poll fails");
  }
  if (mode == TlsMode::kOn &&
      (!settings.NETWORK_FINGERPRINT.empty() || !settings.NETWORK_CA.empty())) {
    Add(problems, SourceLine(loaded, "NETWORK_TLS"), true,
        std::string("NETWORK_TLS = on with ") +
            (settings.NETWORK_FINGERPRINT.empty() ? "NETWORK_CA" : "NETWORK_FINGERPRINT") +
            ": a server that does not offer TLS would be used unjudged, and the "
            "password sent in the clear; use NETWORK_TLS = required");
  }
  if (mode != TlsMode::kOff && !settings.NETWORK_CA.empty()) {
    std::string authorities, problem;
    // Without `tls_files` the authorities file is still read, but no TLS context is built from it.
    // The order matters: ForClient gets the text only after it was read successfully.
    if (ReadPemFile(settings.NETWORK_CA.str(), &authorities, &problem) == 0 &&
        (!tls_files || TlsContext::ForClient(authorities, &problem) != nullptr))
      return;
    Add(problems, SourceLine(loaded, "NETWORK_CA"), false,
        "NETWORK_CA " + problem + ": every poll fails");
  }
}

// The line -t prints about the server's certificate when TLS is on; empty when it
// is off or the certificate cannot be read (a problem says why).
std::string TlsCertificateLine(const LoadedConfig& loaded) {
  const SettingsRecord& settings = loaded.settings;
  if (settings.LISTEN.empty() || TlsModeOf(settings.TLS) == TlsMode::kOff) return "";
  ServerTls tls;
  bool made = false;
  std::string problem;
  // The arguments are the same as in CheckTls, so the line printed here and the problem reported
  // there rest on the same question.
  switch (LoadServerTls(settings, loaded.file, false, kTlsPairHere, &tls, &made, &problem)) {
    case ServerTlsState::kReady:
      return "TLS certificate: " + tls.certificate_path + ", " +
             FingerprintText(tls.fingerprint) + "\r\n";
    case ServerTlsState::kToBeMade:
      return "TLS certificate: " + tls.certificate_path + ", made with its key " +
             tls.key_path + " at the daemon's start\r\n";
    default:
      return "";
  }
}

void CheckPasswordPrivate(const LoadedConfig& loaded,
                          std::vector<ConfigProblem>* problems) {
  // Without a password there is nothing to keep private, and without a file there are no
  // permissions to look at.
  if (loaded.settings.NETWORK_PASSWORD.empty() || loaded.file.empty()) return;
  if (!FileReadableByOthers(loaded.file.CString())) return;
  Add(problems, 0, false, PasswordReadableText(loaded.file.view()));
}

// The places searched, in order, up to the one whose file was read.
std::string SearchedPlaces(const LoadedConfig& loaded) {
  std::string places;
  for (const ByteString& place : loaded.searched) {
    places += (places.empty() ? "" : ", ") + place.str();
    // The test comes after the place was added, so the file that was read ends the list. If none
    // was read, the list holds all the places.
    if (!loaded.file.empty() && place == loaded.file) break;
  }
  return places;
}

// The users file as -t shows it: the file it reads and the accounts it holds.
std::string ShownUsersFile(const LoadedConfig& loaded) {
  std::string path = UsersFilePath(loaded.settings, loaded.file).str();
  std::vector<std::string> unused;
  size_t accounts = ReadUsersFile(path, &unused).size();
  std::string shown =
      path + (loaded.settings.USERS_FILE.empty() ? " (beside the configuration file)"
                                                 : std::string());
  // A message is shown only when it explains why there is no account. With at least one account
  // the count is shown alone, and an empty result without a message reads "0 accounts".
  if (!unused.empty() && accounts == 0) return shown + ", no account: " + unused.front();
  return shown + ", " + std::to_string(accounts) +
         (accounts == 1 ? " account" : " accounts");
}

// A delay that runs out before the next poll: the first poll on battery shuts down.
std::string ShortDelayNote(const SettingsRecord& settings) {
  // Widened to 64 bits before the multiplication: 3000000 seconds make 3000000000 ms, more than a
  // signed 32-bit integer holds. A delay equal to the poll cycle gets no note.
  if (int64_t{settings.SHUTDOWN_DELAY} * 1000 >= kPollCycleMs) return std::string();
  return "Note: SHUTDOWN_DELAY = " + std::to_string(settings.SHUTDOWN_DELAY) +
         " is shorter than a poll cycle: the system shuts down at the first poll on "
         "battery\r\n";
}

}  // namespace

// Works on a copy of the loader's problems and leaves `loaded` unchanged. The log, the hooks and
// the password are checked in every scope; CheckTls also always runs, and its flag decides only
// whether the TLS material is loaded.
std::vector<ConfigProblem> CheckConfiguration(const LoadedConfig& loaded,
                                              const CheckScope& scope) {
  std::vector<ConfigProblem> problems = loaded.problems;
  if (scope.port) CheckPort(loaded, &problems);
  CheckLog(loaded, &problems);
  CheckHooks(loaded, &problems);
  if (scope.users_file) CheckUsersFile(loaded, &problems);
  if (scope.listen) CheckListen(loaded, &problems);
  CheckPasswordPrivate(loaded, &problems);
  CheckTls(loaded, scope.server_tls, &problems);
  if (scope.runtime_directory) CheckRuntimeDirectory(&problems);
  // By line; those without one at the end.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const ConfigProblem& a, const ConfigProblem& b) {
                     return (a.line == 0 ? INT32_MAX : a.line) <
                            (b.line == 0 ? INT32_MAX : b.line);
                   });
  return problems;
}

std::string ConfigProblemText(const ConfigProblem& problem) {
  if (problem.line == 0) return problem.text;
  return "line " + std::to_string(problem.line) + ": " + problem.text;
}

// Builds the whole report in one string and writes it once. The result is 0 without problems and 1
// with at least one; the certificate line and the delay note do not affect it.
int ReportConfigCheck(const LoadedConfig& loaded) {
  std::vector<ConfigProblem> problems = CheckConfiguration(loaded, CheckScope{});
  // The loader's own messages come first, as the daemon writes them.
  std::string report;
  for (const std::string& message : loaded.console) report += message + "\r\n";
  report += "Looked for the configuration in: " + SearchedPlaces(loaded) + "\r\n";
  report += loaded.file.empty()
                ? std::string("Configuration file: none, the defaults hold\r\n")
                : "Configuration file: " + loaded.file.str() + "\r\n";
  report += "\r\nSettings:\r\n";
  for (size_t i = 0; i < kSettingCount; ++i) {
    int32_t line = loaded.source_lines[i];
    std::string source = line == 0 ? std::string("default")
                                   : loaded.file.str() + ":" + std::to_string(line);
    const SettingRow& row = kSettingRows[i];
    // Comparing addresses works because FindSetting returns a pointer into this same table.
    // USERS_FILE is shown with the path in effect and its accounts, which the bare setting would
    // not tell when it is empty.
    std::string shown = &row == FindSetting("USERS_FILE")
                            ? ShownUsersFile(loaded)
                            : ShownSetting(row, loaded.settings);
    report += "   " + std::string(row.key) + " = " + shown + "   (" + source + ")\r\n";
  }
  report += "\r\n" + TlsCertificateLine(loaded) + ShortDelayNote(loaded.settings);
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

// Takes a finished list, so the caller chooses the scope of the check. The flag tells
// ConfigWarningText whether the text begins with a line number.
void LogConfigProblems(const std::vector<ConfigProblem>& problems) {
  for (const ConfigProblem& problem : problems) {
    LogEvent(ConfigWarningText(problem.line != 0, ConfigProblemText(problem)));
  }
}
