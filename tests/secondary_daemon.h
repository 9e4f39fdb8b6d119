// A secondary under test: the real binary following a UPS served at a PORT of
// the form NAME@HOST:PORT, with a directory of its own for its runtime directory,
// log, configuration, hook record and power-off recorder. Several can run side by
// side, and beside a DaemonTest primary.
#ifndef TERNOX_TESTS_SECONDARY_DAEMON_H_
#define TERNOX_TESTS_SECONDARY_DAEMON_H_

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_support.h"

class SecondaryDaemon {
 public:
  // Writes the configuration (mode 0600): PORT = `port_setting`, the log, hooks
  // that record their names, and `extra` lines.
  void Configure(const std::string& port_setting, const std::string& extra = "") {
    std::string config = "PORT = " + port_setting + "\nLOG_NAME = " + Log() + "\n";
    for (const char* hook : {"EXEC_DOWN", "EXEC_NOPOWER", "EXEC_POWER",
                             "EXEC_CONNECTION_LOST", "EXEC_CONNECTION_OK"}) {
      config += std::string(hook) + " = echo " + hook + " >> " + Hooks() + "\n";
    }
    WriteWholeFile(Config(), config + extra);
    chmod(Config().c_str(), 0600);
  }

  ChildOptions Options() {
    ChildOptions options;
    options.environment["TERNOX_RUNTIME_DIR"] = dir_.File("run");
    options.environment["TERNOX_POWEROFF_COMMAND"] = "echo poweroff >> " + Record();
    options.environment["TERNOX_REBOOT_COMMAND"] = "echo reboot >> " + Record();
    options.unset.push_back("ETC");
    for (const auto& [name, value] : environment) options.environment[name] = value;
    return options;
  }
  // Set in the daemon's environment over the ones above (a failing power-off).
  std::map<std::string, std::string> environment;

  // Starts the daemon; its console goes to Console().
  ChildProcess& Start() {
    ChildOptions options = Options();
    options.stdout_path = Console();
    processes_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TernoxBinary(), Config()}, options));
    return *processes_.back();
  }
  // Starts `ternox WORD CONFIG`, a client that hands its request on or carries it
  // out, and sleeps.
  ChildProcess& StartClient(const std::string& word) {
    processes_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TernoxBinary(), word, Config()}, Options()));
    return *processes_.back();
  }
  int Check() { return RunToEnd({TernoxBinary(), "-check"}, nullptr, Options()); }

  std::vector<std::string> LogTexts() { return FileLines(Log(), true); }
  size_t LogCount(const std::string& text) {
    std::vector<std::string> texts = LogTexts();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
  }
  bool WaitForLog(const std::string& text, size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitUntil([&] { return LogCount(text) >= times; }, limit);
  }
  std::vector<std::string> HookNames() { return FileLines(Hooks()); }
  bool WaitForHooks(const std::vector<std::string>& names) {
    return WaitUntil([&] { return HookNames() == names; });
  }
  std::string RecordText() { return ReadWholeFile(Record()); }
  bool WaitForRecord() {
    return WaitUntil([&] { return FileExists(Record()); });
  }

  std::string Log() { return dir_.File("TERNOX.LOG"); }
  std::string Hooks() { return dir_.File("hooks"); }
  std::string Record() { return dir_.File("record"); }
  std::string Config() { return dir_.File("ternox.cfg"); }
  std::string Console() { return dir_.File("console"); }

 private:
  ScopedTempDir dir_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
};

#endif  // TERNOX_TESTS_SECONDARY_DAEMON_H_
