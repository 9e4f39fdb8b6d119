// Signals end to end: SIGHUP reloads the configuration (and a changed port),
// SIGTERM and SIGINT end the daemon, but never once a shutdown has begun.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

class SignalTest : public DaemonTest {
 protected:
  ChildProcess& StartConnectedDaemon(const std::string& extra = "") {
    Configure(extra);
    ChildProcess& daemon = StartDaemon();
    EXPECT_TRUE(WaitForLog(kLogLinkEstablished));
    return daemon;
  }
  void Reload(ChildProcess& daemon, const std::string& expected_line) {
    size_t before = LogCount(expected_line);
    kill(daemon.pid(), SIGHUP);
    ASSERT_TRUE(WaitForLog(expected_line, before + 1)) << expected_line;
  }
  std::string Reloaded() { return "SIGHUP: configuration reloaded from " + Config(); }
  // What the daemon answered a SIGHUP with: its next "SIGHUP: " log line.
  std::string ReloadAnswer(ChildProcess& daemon) {
    auto answers = [&] {
      std::vector<std::string> found;
      for (const std::string& text : LogTexts()) {
        if (text.starts_with("SIGHUP: ")) found.push_back(text);
      }
      return found;
    };
    size_t before = answers().size();
    kill(daemon.pid(), SIGHUP);
    if (!WaitUntil([&] { return answers().size() > before; })) return "(no answer)";
    return answers()[before];
  }
};

TEST_F(SignalTest, TermAndIntEndTheDaemonWithExitCodeZero) {
  for (int number : {SIGTERM, SIGINT}) {
    unlink(Log().c_str());
    ChildProcess& daemon = StartConnectedDaemon();
    kill(daemon.pid(), number);
    EXPECT_EQ(daemon.Wait(), 0);
    std::string name = number == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_EQ(LogTexts(),
              (Texts{kLogStarted, kLogLinkEstablished,
                     "*** Ternox 1.4 Stopped (" + name + ") ***"}));
    EXPECT_EQ(Check(), 1);
  }
}

TEST_F(SignalTest, HangUpReloadsTheConfiguration) {
  ChildProcess& daemon = StartConnectedDaemon();
  // A new hook for the power failure, and the shutdown delay shortened.
  Configure("EXEC_NOPOWER = echo NEW_NOPOWER >> " + Hooks() + "\nSHUTDOWN_DELAY = 1\n");
  Reload(daemon, Reloaded());
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForHooks({"NEW_NOPOWER", "EXEC_DOWN"}));
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "poweroff\n");
}

// Values at the edge of their range are sound, and a problem of the machine rather
// than of the file (a hook program that is missing) is the administrator's to mend:
// neither keeps a reload from being taken.
TEST_F(SignalTest, SoundFileIsReloadedWhateverTheMachineLacks) {
  ChildProcess& daemon = StartConnectedDaemon();
  for (const char* line : {"HOOK_TIMEOUT = 0", "HOSTSYNC = 0",
                           "EXEC_NOPOWER = no-such-program-for-ternox --now"}) {
    Configure(std::string(line) + "\n");
    EXPECT_EQ(ReloadAnswer(daemon), ReloadedText(Config())) << line;
  }
  ups_.Do("status 10");
  EXPECT_TRUE(WaitForLog(ExecResultText("no-such-program-for-ternox --now", 127)));
}

// The descriptors a daemon has open, counted in /proc.
size_t OpenDescriptorCount(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", error)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Reading a file again, taken or refused, leaves no descriptor open behind it.
TEST_F(SignalTest, ReloadsLeaveNoDescriptorBehind) {
  ChildProcess& daemon = StartConnectedDaemon();
  Reload(daemon, Reloaded());  // whatever a first reload opens for good
  size_t before = OpenDescriptorCount(daemon.pid());
  ASSERT_GT(before, 0u);
  std::string good = ReadWholeFile(Config());
  for (int i = 0; i < 3; ++i) {
    Reload(daemon, Reloaded());
    WriteWholeFile(Config(), good + "SHUTDOWN_DELAY = 1s\n");
    Reload(daemon, ReloadRefusedText("1 problem in the file"));
    WriteWholeFile(Config(), good);
  }
  EXPECT_EQ(OpenDescriptorCount(daemon.pid()), before);
}

TEST_F(SignalTest, BadNewConfigurationKeepsTheOldSettings) {
  ChildProcess& daemon = StartConnectedDaemon();
  std::string good = ReadWholeFile(Config());
  WriteWholeFile(Config(), good + "SHUTDOWN_DELAY = 1s\nEXEC_NOPOWER = echo BAD\n");
  Reload(daemon,
         "SIGHUP: configuration not reloaded, 1 problem in the file; the old settings "
         "stay");
  EXPECT_EQ(LogTexts().end()[-2],
            "WARNING: config line 8: SHUTDOWN_DELAY = 1s is no number of seconds: 300 is "
            "used");
  // A file that has gone keeps them too.
  unlink(Config().c_str());
  Reload(daemon, "SIGHUP: configuration not reloaded, the configuration file " +
                     Config() + " cannot be read; the old settings stay");
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForHooks({"EXEC_NOPOWER"}));
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(Check(), 0);
}

// A file whose text -t names a problem of keeps every old setting: the link to the
// UPS goes on, and so does a power failure's handling.
TEST_F(SignalTest, RefusedReloadKeepsTheLink) {
  ChildProcess& daemon = StartConnectedDaemon();
  static const struct {
    const char* port;  // PORT of the new file; empty: the simulator's
    const char* extra;
  } kCases[] = {
      {"ups@127.0.0.1:99999", ""},
      {"ups@127.0.0.1/x", ""},
      {"", "LISTEN = localhost\n"},
      {"", "UPS_NAME = my ups\n"},
      // TLS required of a served UPS with nothing to judge its certificate by.
      {"ups@127.0.0.1", "NETWORK_TLS = required\n"},
  };
  size_t refused = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.port) + c.extra);
    Configure(c.extra, c.port);
    Reload(daemon, ReloadRefusedText("1 problem in the file"));
    EXPECT_EQ(LogCount(ReloadRefusedText("1 problem in the file")), ++refused);
    ASSERT_TRUE(WaitForPolls('Q', 1));  // still the simulator, and nothing else
    EXPECT_EQ(Check(), 0);
  }
  EXPECT_EQ(LogCount(kLogLinkLost), 0u);
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  ASSERT_TRUE(WaitForHooks({"EXEC_NOPOWER"}));
}

TEST_F(SignalTest, ChangedPortIsOpenedAndABadOneKeepsTheOld) {
  ChildProcess& daemon = StartConnectedDaemon();
  SimulatedUps second;
  std::string missing = dir_.File("no-such-port");
  Configure("", missing);
  Reload(daemon,
         "SIGHUP: configuration not reloaded, the new port cannot be opened; the old "
         "settings stay");
  Texts texts = LogTexts();
  EXPECT_EQ(Texts(texts.end() - 3, texts.end() - 1),
            (Texts{"FATAL ERROR: Cannot open port \"" + missing + "\"",
                   missing + ": No such file or directory"}));
  ASSERT_TRUE(WaitForPolls('Q', 2));  // still the first UPS

  Configure("", second.device());
  Reload(daemon, Reloaded());
  ASSERT_TRUE(WaitUntil([&] { return second.CountReceived('Q') >= 2; }));
  size_t first_polls = ups_.CountReceived('Q');
  second.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  EXPECT_LE(ups_.CountReceived('Q'), first_polls + 1);  // the old port is closed
  EXPECT_EQ(Check(), 0);
}

TEST_F(SignalTest, SignalsChangeNothingOnceAShutdownHasBegun) {
  // EXEC_DOWN waits for the test, which signals the daemon meanwhile.
  std::string go = dir_.File("go");
  ChildProcess& daemon = StartConnectedDaemon();
  WriteWholeFile(dir_.File("down.sh"), "touch " + dir_.File("in-hook") +
                                           "\nwhile [ ! -e " + go +
                                           " ]; do sleep 0.05; done\n");
  Configure("EXEC_DOWN = sh " + dir_.File("down.sh") + "\n");
  Reload(daemon, Reloaded());
  ups_.Do("status 40");
  ASSERT_TRUE(WaitUntil([&] { return FileExists(dir_.File("in-hook")); }));
  kill(daemon.pid(), SIGTERM);
  kill(daemon.pid(), SIGHUP);
  kill(daemon.pid(), SIGINT);
  WriteWholeFile(go, "");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "poweroff\n");
  EXPECT_EQ(daemon.Wait(std::chrono::milliseconds(2000)), -1);  // asleep for good
  Texts texts = LogTexts();
  EXPECT_EQ(Texts(texts.end() - 2, texts.end()),
            (Texts{kLogBatteryLow, kLogSystemShutdown}));
}

}  // namespace
