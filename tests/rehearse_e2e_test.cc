// `ternox -rehearse` end to end: the real binary on configurations with good,
// failing, hanging and missing hooks. Nothing outside its private directory may
// change, and the power-off of the environment must never run.
#include <dirent.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log/log_texts.h"
#include "tests/test_support.h"

namespace {

using Texts = std::vector<std::string>;

std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// True while some process runs with exactly this argument vector.
bool ProcessRuns(const std::string& arguments) {
  for (const std::string& pid : DirectoryEntries("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadWholeFile("/proc/" + pid + "/cmdline") == arguments) return true;
  }
  return false;
}

// The program `name` as PATH finds it, or empty.
std::string FindInPath(const std::string& name) {
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find(':', start), path.size());
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// A sleep no other test process runs, to find a hook among the processes.
std::string UniqueDuration(int seconds = 61) {
  return std::to_string(seconds) + "." + std::to_string(getpid());
}
std::string UniqueSleep(int seconds = 61) {
  return std::string("sleep") + '\0' + UniqueDuration(seconds) + '\0';
}

class RehearseTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.File("run").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.File("tmp").c_str(), 0700), 0);
    WriteWholeFile(dir_.File("run/keep"), "untouched");
    // Opening the configured port is already touching it, before any byte.
    port_watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(port_watch_, 0);
    ASSERT_GE(inotify_add_watch(port_watch_, configured_ups_.device().c_str(), IN_OPEN),
              0);
  }
  void TearDown() override {
    if (port_watch_ >= 0) close(port_watch_);
  }
  bool ConfiguredPortWasOpened() {
    alignas(inotify_event) char events[4096];
    return read(port_watch_, events, sizeof events) > 0;
  }

  // The configuration: the configured port is a simulated UPS of the test's own,
  // which must never hear a byte; hooks record their names.
  void Configure(const std::string& lines) {
    WriteWholeFile(Config(), "PORT = " + configured_ups_.device() + "\n" +
                                 "LOG_NAME = " + dir_.File("real.log") + "\n" + lines);
  }
  std::string Hook(const std::string& name) {
    return "echo " + name + " >> " + dir_.File("hooks");
  }

  // Runs the rehearsal with an environment whose power-off would leave a trace;
  // `on_line` sees each line of its output as it comes.
  int Rehearse(std::string* output, bool run_exec_down = false,
               const std::function<void(const std::string&)>& on_line = nullptr) {
    ChildOptions options;
    options.environment["TERNOX_POWEROFF_COMMAND"] = "echo poweroff >> " + RealRecord();
    options.environment["TERNOX_REBOOT_COMMAND"] = "echo reboot >> " + RealRecord();
    options.environment["TERNOX_RUNTIME_DIR"] = dir_.File("run");
    options.environment["TMPDIR"] = dir_.File("tmp");
    if (run_exec_down) options.environment["TERNOX_REHEARSE_EXEC_DOWN"] = "1";
    for (const auto& [name, value] : environment_) options.environment[name] = value;
    options.unset.push_back("ETC");
    options.unset.push_back("COMSPEC");
    ChildProcess rehearsal({TernoxBinary(), "-rehearse", Config()}, options);
    output->clear();
    // Every line ends in CR LF, so only the end of the output reads as empty.
    for (std::string line;
         !(line = rehearsal.ReadLine(std::chrono::seconds(60))).empty();) {
      *output += line + "\n";
      if (on_line) on_line(line);
    }
    return rehearsal.Wait();
  }

  // Nothing outside the private directory changed, and that directory is gone.
  void ExpectNothingTouched() {
    EXPECT_FALSE(FileExists(RealRecord())) << "the real power-off ran";
    EXPECT_FALSE(FileExists(dir_.File("real.log")));
    EXPECT_EQ(DirectoryEntries(dir_.File("run")), Texts{"keep"});
    EXPECT_EQ(ReadWholeFile(dir_.File("run/keep")), "untouched");
    EXPECT_EQ(configured_ups_.Received(), "") << "the configured port was used";
    EXPECT_FALSE(ConfiguredPortWasOpened());
    EXPECT_EQ(DirectoryEntries(dir_.File("tmp")), Texts{}) << "private files left";
  }

  std::string Config() { return dir_.File("TERNOX.CFG"); }
  std::string RealRecord() { return dir_.File("real-power"); }

  std::map<std::string, std::string> environment_;  // for Rehearse, over the above
  ScopedTempDir dir_;
  SimulatedUps configured_ups_;
  int port_watch_ = -1;
};

TEST_F(RehearseTest, GoodHooksRunInOrderAndTheVerdictIsClean) {
  WriteWholeFile(dir_.File("TERNOX.USERS"), "watcher secret-word secondary\n");
  chmod(dir_.File("TERNOX.USERS").c_str(), 0600);
  Configure(
      "SHUTDOWN_DELAY = 3\nHARD_SHUTDOWN = on\nLISTEN = 127.0.0.1:3493\n"
      "EXEC_NOPOWER = " +
      Hook("NOPOWER") + "\n" + "EXEC_POWER = " + Hook("POWER") + "\n" +
      "EXEC_CONNECTION_LOST = " + Hook("LOST") + "\n" +
      "EXEC_CONNECTION_OK = " + Hook("OK") + "\n" + "EXEC_DOWN = " + Hook("DOWN") + "\n");
  std::string output;
  EXPECT_EQ(Rehearse(&output, true), 0) << output;
  EXPECT_EQ(FileLines(dir_.File("hooks")),
            (Texts{"NOPOWER", "POWER", "LOST", "OK", "NOPOWER", "DOWN"}));
  for (const char* line :
       {"log: ", kLogOnBattery, kLogPowerRestored,
        kLogLinkLost, kLogSystemShutdown,
        "EXEC_CONNECTION_OK ended: exit code 0 after ", "sent to the UPS: K, K",
        "the daemon asks for the power-off: it would run echo poweroff >> ",
        "127.0.0.1:3493: not served in the rehearsal",
        "up to 15 s for logged-in secondaries", "Problems: none."}) {
    EXPECT_TRUE(Contains(output, line)) << line << "\n" << output;
  }
  ExpectNothingTouched();
}

TEST_F(RehearseTest, FailingHangingAndMissingHooksAreProblems) {
  // Two hooks hang: one the daemon's time limit ends with its process group, one
  // whose program moved itself out of that group (as timeout(1) does).
  static const struct {
    const char* key;
    int seconds;  // of its unique sleep
  } kHanging[] = {{"EXEC_CONNECTION_LOST", 61}, {"EXEC_CONNECTION_OK", 62}};
  Configure(
      "SHUTDOWN_DELAY = 3\nHOOK_TIMEOUT = 1\n"
      "EXEC_NOPOWER = exit 3\n"
      "EXEC_POWER = no-such-program-for-ternox --now\n"
      "EXEC_CONNECTION_LOST = sleep " +
      UniqueDuration(61) +
      "\n"
      "EXEC_CONNECTION_OK = " +
      Hook("OK") + " && timeout 100 sleep " + UniqueDuration(62) + "\n" +
      "EXEC_DOWN = touch " + dir_.File("down-ran") + "\n");
  std::string output;
  std::vector<std::string> said_ended, ran_on;
  EXPECT_EQ(Rehearse(&output, false,
                     [&](const std::string& line) {
                       // Once said to be ended, it runs no more.
                       for (const auto& hanging : kHanging) {
                         std::string key = hanging.key;
                         if (!Contains(line, key + " was ended by") &&
                             !Contains(line, key + " still ran after")) {
                           continue;
                         }
                         said_ended.push_back(key);
                         if (ProcessRuns(UniqueSleep(hanging.seconds))) {
                           ran_on.push_back(key);
                         }
                       }
                     }),
            1)
      << output;
  EXPECT_EQ(said_ended, (Texts{"EXEC_CONNECTION_LOST", "EXEC_CONNECTION_OK"}));
  EXPECT_EQ(ran_on, Texts{}) << "said to be ended, still running";
  for (const auto& hanging : kHanging) {
    EXPECT_FALSE(ProcessRuns(UniqueSleep(hanging.seconds))) << hanging.key;
  }
  EXPECT_EQ(FileLines(dir_.File("hooks")), Texts{"OK"});
  EXPECT_FALSE(FileExists(dir_.File("down-ran"))) << "EXEC_DOWN ran";
  for (const char* line :
       {"- EXEC_NOPOWER failed with exit code 3: exit 3",
        "- EXEC_POWER failed with exit code 127 (program not found): "
        "no-such-program-for-ternox --now",
        "Exec no-such-program-for-ternox --now rc = 127",
        "- EXEC_CONNECTION_LOST did not end", "- EXEC_CONNECTION_OK did not end",
        "EXEC_DOWN is shown, not run: touch ", "sent to the UPS: S\r\n",
        "the daemon asks for the power-off"}) {
    EXPECT_TRUE(Contains(output, line)) << line << "\n" << output;
  }
  ExpectNothingTouched();
}

// A delay shorter than one cycle shuts down in the first failure: the steps after
// it, and their hooks, could not be rehearsed. A negative delay is no longer one.
TEST_F(RehearseTest, ShutdownBeforeTheTimelineEnds) {
  for (const char* delay : {"0", "-5"}) {
    Configure(std::string("SHUTDOWN_DELAY = ") + delay + "\nEXEC_POWER = " + Hook("POWER") +
              "\n" + "EXEC_DOWN = no-such-down-program-for-ternox\n");
    std::string output;
    EXPECT_EQ(Rehearse(&output), 1) << output;
    EXPECT_EQ(FileLines(dir_.File("hooks")), Texts{}) << delay;
    for (const char* line :
         {"- the shutdown delay ran out first; not rehearsed: mains back, cable pulled, "
          "cable plugged back, second mains failure; so EXEC_POWER went untried",
          "- configuration: line 5: EXEC_DOWN: the program "
          "\"no-such-down-program-for-ternox\" is not found (or may not be run): the hook "
          "will fail",
          "within a poll cycle \"System shutdown\"", "- the system is powered off: "}) {
      EXPECT_TRUE(Contains(output, line)) << delay << ": " << line << "\n" << output;
    }
    ExpectNothingTouched();
  }
}

// A port the daemon could not open makes the verdict say so, with everything else
// still rehearsed on the simulated UPS.
TEST_F(RehearseTest, PortThatCannotBeOpenedIsAProblem) {
  WriteWholeFile(Config(), "PORT = " + dir_.File("no-such-port") + "\nLOG_NAME = " +
                               dir_.File("real.log") + "\nSHUTDOWN_DELAY = 0\n");
  std::string output;
  EXPECT_EQ(Rehearse(&output), 1) << output;
  for (const char* line :
       {"Problems (1):",
        "- the daemon could not open its port (PORT ",
        "no-such-port: No such file or directory): it would end at its start (exit "
        "code 254) and guard nothing; the rest was rehearsed on the simulated UPS",
        "the daemon asks for the power-off", "- the UPS is sent S (switch-off)"}) {
    EXPECT_TRUE(Contains(output, line)) << line << "\n" << output;
  }
  ExpectNothingTouched();
}

// A secondary never switches the UPS off: it logs out once its power-off worked,
// and the rehearsal shows it so, in that order.
TEST_F(RehearseTest, SecondaryLogsOutAfterItsPowerOffAndSendsTheUpsNothing) {
  WriteWholeFile(Config(), "PORT = ups@127.0.0.1:9\nLOG_NAME = " +
                               dir_.File("real.log") +
                               "\nSHUTDOWN_DELAY = 0\nHARD_SHUTDOWN = on\n");
  std::string output;
  Rehearse(&output);
  EXPECT_FALSE(Contains(output, "sent to the UPS")) << output;
  EXPECT_FALSE(Contains(output, "K, K")) << output;
  EXPECT_FALSE(Contains(output, "told to switch off")) << output;
  static const char* const kInOrder[] = {
      "the daemon asks for the power-off",
      "once that has worked, this secondary logs out from the primary; it never "
      "switches the UPS off",
      "- the system is powered off: ",
      "- once that has worked, this secondary logs out from the primary (no UPS "
      "switch-off)",
  };
  size_t at = 0;
  for (const char* line : kInOrder) {
    size_t found = output.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << output;
    if (found != std::string::npos) at = found;
  }
  ExpectNothingTouched();
}

// A hook is judged by the configured HOOK_TIMEOUT: one that still runs when the
// rehearsal stops waiting (after 5 s) is ended, and no problem, for the daemon
// would have waited up to 60 s for it.
TEST_F(RehearseTest, HookIsJudgedByTheConfiguredTimeOut) {
  Configure("SHUTDOWN_DELAY = 0\nEXEC_DOWN = sleep " + UniqueDuration(20) + "\n");
  std::string output;
  bool said_ended = false, ran_on = false;
  EXPECT_EQ(Rehearse(&output, true,
                     [&](const std::string& line) {
                       // Once said to be ended, it runs no more.
                       if (!Contains(line, "EXEC_DOWN still ran after")) return;
                       said_ended = true;
                       ran_on = ProcessRuns(UniqueSleep(20));
                     }),
            0)
      << output;
  EXPECT_TRUE(said_ended);
  EXPECT_FALSE(ran_on) << "said to be ended, still running";
  for (const char* line :
       {"HOOK_TIMEOUT     60 s; the rehearsal waits at most 5 s for a hook",
        "EXEC_DOWN still ran after 5.",
        "the rehearsal stopped waiting and ended it; the daemon would wait up to 60 s "
        "(HOOK_TIMEOUT), polling no UPS meanwhile",
        "ended by the rehearsal (not judged: the daemon would wait longer)",
        "the daemon asks for the power-off",
        "Problems: none."}) {
    EXPECT_TRUE(Contains(output, line)) << line << "\n" << output;
  }
  EXPECT_FALSE(ProcessRuns(UniqueSleep(20)));
  ExpectNothingTouched();
}

// Hooks find recorders for the programs that shut the machine down first in their
// PATH, even once a program dropped the hook's mark; a hook that names one by its
// full path is not run. Either is a problem; cancelling a pending shutdown is
// recorded too, and is none. Stand-ins for every such program, later in PATH and
// at the full path, show whether a real one would have been reached, and keep a
// real one out of reach should the recorders ever fail.
TEST_F(RehearseTest, ShutdownProgramsInHooksAreRecordedOrNotRun) {
  ASSERT_EQ(mkdir(dir_.File("sbin").c_str(), 0700), 0);
  for (const char* program :
       {"shutdown", "systemctl", "poweroff", "halt", "reboot", "telinit", "init"}) {
    std::string path = dir_.File("sbin/") + program;
    WriteWholeFile(path, "#!/bin/sh\necho " + std::string(program) + " \"$@\" >> " +
                             dir_.File("reached") + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  }
  environment_["PATH"] = dir_.File("sbin") + ":" + getenv("PATH");
  Configure("SHUTDOWN_DELAY = 0\n"
            "EXEC_NOPOWER = shutdown -h +5 && systemctl poweroff && shutdown -c && "
            "systemctl show x && env -u TERNOX_REHEARSED_HOOK halt && " +
            Hook("NOPOWER") + "\nEXEC_DOWN = " + dir_.File("sbin/shutdown") +
            " -h now\n");
  std::string output;
  EXPECT_EQ(Rehearse(&output, true), 1) << output;
  EXPECT_EQ(FileLines(dir_.File("hooks")), Texts{"NOPOWER"});
  EXPECT_EQ(FileLines(dir_.File("reached")), Texts{"systemctl show x"});
  for (const std::string& line : Texts{
           "EXEC_NOPOWER called shutdown -h +5: recorded, not run",
           "EXEC_NOPOWER called shutdown -c: recorded, not run (it cancels a pending "
           "shutdown)",
           "- EXEC_NOPOWER called \"shutdown -h +5\": outside the rehearsal this would "
           "take the machine down (recorded, not run)",
           "- EXEC_NOPOWER called \"systemctl poweroff\": outside",
           "- EXEC_DOWN names " + dir_.File("sbin/shutdown") +
               " by its full path: it would take this machine down, and no recorder can "
               "stand in for it, so it was not run: ",
           "EXEC_DOWN is not run (it names " + dir_.File("sbin/shutdown"),
           "- a program run by a hook called \"halt\": outside",
           "Problems (4):"}) {
    EXPECT_TRUE(Contains(output, line)) << line << "\n" << output;
  }
  EXPECT_FALSE(Contains(output, "\"shutdown -c\"")) << output;
  ExpectNothingTouched();
}

// systemctl's commands that leave the machine up still reach the real systemctl.
TEST_F(RehearseTest, OtherSystemctlCommandsReachTheRealOne) {
  std::string real = FindInPath("systemctl");
  if (real.empty()) GTEST_SKIP() << "no systemctl in PATH";
  Configure("SHUTDOWN_DELAY = 0\nEXEC_NOPOWER = systemctl --version > " +
            dir_.File("version") + "\n");
  std::string output;
  EXPECT_EQ(Rehearse(&output), 0) << output;
  EXPECT_TRUE(Contains(output, "Problems: none.")) << output;
  std::string expected;
  ASSERT_EQ(RunToEnd({real, "--version"}, &expected), 0);
  EXPECT_EQ(ReadWholeFile(dir_.File("version")), expected);
  ExpectNothingTouched();
}

// Stopped halfway, the rehearsal ends its daemon and hooks and removes its files.
TEST_F(RehearseTest, InterruptedRehearsalCleansUp) {
  Configure("EXEC_NOPOWER = sleep " + UniqueDuration() + "\n");
  ChildOptions options;
  options.environment["TERNOX_POWEROFF_COMMAND"] = "echo poweroff >> " + RealRecord();
  options.environment["TMPDIR"] = dir_.File("tmp");
  ChildProcess rehearsal({TernoxBinary(), "-rehearse", Config()}, options);
  ASSERT_TRUE(WaitUntil([&] { return ProcessRuns(UniqueSleep()); }));
  ASSERT_EQ(kill(rehearsal.pid(), SIGINT), 0);
  std::string output = rehearsal.ReadAllOutput();
  EXPECT_EQ(rehearsal.Wait(), 1);
  EXPECT_TRUE(Contains(output,
                       "- the rehearsal was interrupted while waiting for "
                       "EXEC_NOPOWER to "))
      << output;
  EXPECT_FALSE(ProcessRuns(UniqueSleep())) << "the hook outlived the rehearsal";
  ExpectNothingTouched();
}

TEST_F(RehearseTest, NoSimulatedUpsMeansNoRehearsal) {
  Configure("");
  std::string output;
  ChildOptions options;
  options.environment["TERNOX_POWEROFF_COMMAND"] = "echo poweroff >> " + RealRecord();
  options.environment["TMPDIR"] = dir_.File("tmp");
  options.environment["PATH"] = dir_.File("tmp");
  // A copy of the program without the simulator beside it.
  std::string copy = dir_.File("ternox");
  ASSERT_EQ(RunToEnd({"/bin/cp", TernoxBinary(), copy}, nullptr), 0);
  EXPECT_EQ(RunToEnd({copy, "-rehearse", Config()}, &output, options), 1);
  EXPECT_TRUE(
      Contains(output, "ternox-upssim is neither beside this program nor in PATH"))
      << output;
  ExpectNothingTouched();

  options.environment["TERNOX_REHEARSE_KEEP"] = "1";
  EXPECT_EQ(RunToEnd({copy, "-rehearse", Config()}, &output, options), 1);
  std::vector<std::string> kept = DirectoryEntries(dir_.File("tmp"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(Contains(output, dir_.File("tmp/" + kept[0]) + " (kept)")) << output;
  EXPECT_TRUE(FileExists(dir_.File("tmp/" + kept[0] + "/TERNOX.CFG")));
}

}  // namespace
