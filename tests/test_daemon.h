// One daemon under test: the real binary with a directory of its own for its
// runtime directory, log, configuration, hook record and power-off recorder.
// Several can run side by side.
#ifndef TERNOX_TESTS_TEST_DAEMON_H_
#define TERNOX_TESTS_TEST_DAEMON_H_

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_support.h"

class TestDaemon {
 public:
  // Writes the configuration: PORT = `port`, the log, hooks that record the log's
  // last line and then their names (no ";": it starts a comment), and `extra` lines.
  void WriteConfig(const std::string& port, const std::string& extra) {
    std::string config = "PORT = " + port + "\nLOG_NAME = " + Log() + "\n";
    for (const char* hook : {"EXEC_DOWN", "EXEC_NOPOWER", "EXEC_POWER",
                             "EXEC_CONNECTION_LOST", "EXEC_CONNECTION_OK"}) {
      config += std::string(hook) + " = tail -n 1 " + Log() + " >> " + HookSawLog() +
                " || true && echo " + hook + " >> " + Hooks() + "\n";
    }
    WriteWholeFile(Config(), config + extra);
  }

  ChildOptions Options() {
    ChildOptions options;
    options.environment["TERNOX_RUNTIME_DIR"] = RuntimeDir();
    options.environment["TERNOX_POWEROFF_COMMAND"] = "echo poweroff >> " + Record();
    options.environment["TERNOX_REBOOT_COMMAND"] = "echo reboot >> " + Record();
    options.unset.push_back("ETC");
    for (const auto& [name, value] : environment) options.environment[name] = value;
    return options;
  }
  // Set in the daemon's environment over the ones above.
  std::map<std::string, std::string> environment;

  // Starts the daemon with the configuration; its console goes to Console().
  ChildProcess& StartDaemon() {
    ChildOptions options = Options();
    options.stdout_path = Console();
    daemons_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TernoxBinary(), Config()}, options));
    return *daemons_.back();
  }
  // Starts `ternox WORD CONFIG`, a client that hands its request on or carries it
  // out, and sleeps.
  ChildProcess& StartClient(const std::string& word) {
    daemons_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TernoxBinary(), word, Config()}, Options()));
    return *daemons_.back();
  }
  // Runs `ternox WORD CONFIG` to its end; its exit code, its output in `*output`.
  int RunCommand(const std::string& word, std::string* output = nullptr) {
    return RunToEnd({TernoxBinary(), word, Config()}, output, Options());
  }
  int Check(std::string* output = nullptr) {
    return RunToEnd({TernoxBinary(), "-check"}, output, Options());
  }

  std::vector<std::string> LogTexts() { return FileLines(Log(), true); }
  // The log's texts but the network service's lines about where it serves and
  // who logged in and out: the events a test of the monitor or the shutdown follows.
  std::vector<std::string> EventTexts() {
    std::vector<std::string> texts = LogTexts();
    std::erase_if(texts, [](const std::string& text) {
      return text.starts_with("Serving ") || text.starts_with("Network login of ") ||
             text.starts_with("Network logout of ");
    });
    return texts;
  }
  size_t LogCount(const std::string& text) {
    std::vector<std::string> texts = LogTexts();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
  }
  bool WaitForLog(const std::string& text, size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitUntil([&] { return LogCount(text) >= times; }, limit);
  }
  std::vector<std::string> HookNames() { return FileLines(Hooks()); }
  // A hook runs after its event's log line: wait until the hooks so far are these.
  bool WaitForHooks(const std::vector<std::string>& names) {
    return WaitUntil([&] { return HookNames() == names; });
  }
  // The event text that was the log's last line when each hook ran.
  std::vector<std::string> HookSawLogTexts() { return FileLines(HookSawLog(), true); }
  std::string RecordText() { return ReadWholeFile(Record()); }
  // Until the record holds a whole line: the power-off's shell makes the file
  // before it writes to it.
  bool WaitForRecord() {
    return WaitUntil([&] {
      std::string text = RecordText();
      return !text.empty() && text.back() == '\n';
    });
  }

  std::string Log() { return dir_.File("TERNOX.LOG"); }
  std::string Hooks() { return dir_.File("hooks"); }
  std::string HookSawLog() { return dir_.File("hook-saw-log"); }
  std::string Record() { return dir_.File("record"); }
  std::string Config() { return dir_.File("ternox.cfg"); }
  std::string Console() { return dir_.File("console"); }
  std::string RuntimeDir() { return dir_.File("run"); }

 protected:
  ScopedTempDir dir_;
  std::vector<std::unique_ptr<ChildProcess>> daemons_;
};

#endif  // TERNOX_TESTS_TEST_DAEMON_H_
