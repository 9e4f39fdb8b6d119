// The monitor loop end to end: link and power events through the real daemon.
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

TEST_F(DaemonTest, UpsPresentThenPowerFailsAndReturns) {
  Configure();
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  std::string output;
  EXPECT_EQ(Check(&output), 0);
  EXPECT_EQ(output, "Ternox 1.4\r\n\r\nTERNOX active.\r\nUPS active.\r\n");

  ups_.Do("status 08x");
  ASSERT_TRUE(WaitForPolls('Q', 2));
  ups_.Do("status 50");
  ASSERT_TRUE(WaitForPolls('Q', 2));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  ups_.Do("status 18");
  ASSERT_TRUE(WaitForPolls('Q', 2));
  ups_.Do("status 08");
  ASSERT_TRUE(WaitForLog(kLogPowerRestored));
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               "UPS status \"08x\" not understood",
                               "UPS status \"50\" not understood", kLogOnBattery,
                               "UPS status \"18\" not understood",
                               kLogPowerRestored}));
  EXPECT_TRUE(WaitForHooks({"EXEC_NOPOWER", "EXEC_POWER"})) << ReadWholeFile(Hooks());
  EXPECT_EQ(ReadWholeFile(Console()), ReadWholeFile(Log()));

  // Losing and regaining the link after the first link event runs both hooks.
  ups_.Do("silent");
  ASSERT_TRUE(WaitForLog(kLogLinkLost));
  EXPECT_EQ(Check(), 2);
  ups_.Do("answer");
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished, 2));
  EXPECT_TRUE(WaitForHooks(
      {"EXEC_NOPOWER", "EXEC_POWER", "EXEC_CONNECTION_LOST", "EXEC_CONNECTION_OK"}))
      << ReadWholeFile(Hooks());
  // Each hook ran after its event's line was in the log.
  EXPECT_EQ(HookSawLogTexts(),
            (Texts{kLogOnBattery, kLogPowerRestored,
                   kLogLinkLost, kLogLinkEstablished}));
  EXPECT_FALSE(FileExists(Record()));
}

TEST_F(DaemonTest, UpsAbsentFromTheStart) {
  ups_.Do("silent");
  Configure();
  EXPECT_EQ(Check(), 1);
  StartDaemon();
  // The first check that finds the daemon already says "link down", long before
  // the silence is logged.
  int first_found = 1;
  EXPECT_TRUE(WaitUntil([&] { return (first_found = Check()) != 1; }));
  EXPECT_EQ(first_found, 2);
  EXPECT_EQ(LogCount(kLogLinkLost), 0u);
  ASSERT_TRUE(WaitForLog(kLogLinkLost));
  EXPECT_EQ(Check(), 2);
  ASSERT_TRUE(WaitForPolls('Y', 3));
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkLost}));
  EXPECT_FALSE(FileExists(Hooks()));
  ups_.Do("answer");
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  // The first link event was the loss, so the return runs its hook.
  EXPECT_TRUE(WaitForHooks({"EXEC_CONNECTION_OK"})) << ReadWholeFile(Hooks());
  EXPECT_EQ(Check(), 0);
}

TEST_F(DaemonTest, ShutdownDelayRunsOut) {
  Configure("SHUTDOWN_DELAY = 3\n");
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogOnBattery, kLogSystemShutdown}));
  EXPECT_EQ(HookNames(), (Texts{"EXEC_NOPOWER", "EXEC_DOWN"}));
  EXPECT_EQ(HookSawLogTexts(), (Texts{kLogOnBattery, kLogSystemShutdown}));
  EXPECT_EQ(RecordText(), "poweroff\n");
  std::string received = ups_.Received();
  EXPECT_EQ(received.back(), 'S');
  EXPECT_EQ(std::count(received.begin(), received.end(), 'S'), 1);
  EXPECT_TRUE(daemons_.back()->Running());  // asleep until the power goes
}

TEST_F(DaemonTest, BatteryLowShutsDownAtOnce) {
  Configure("SHUTDOWN_DELAY = 600\nHARD_SHUTDOWN = on\n");
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 40");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogBatteryLow, kLogSystemShutdown}));
  EXPECT_EQ(HookNames(), Texts{"EXEC_DOWN"});
  std::string received = ups_.Received();
  EXPECT_EQ(received.substr(received.size() - 2), "KK");  // hard shutdown accepted
}

TEST_F(DaemonTest, BoostCancelsTheDelayAndBatteryRestartsIt) {
  Configure("SHUTDOWN_DELAY = 4\n");
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  ups_.Do("status 0C");
  ASSERT_TRUE(WaitForLog(kLogSmartBoost));
  ASSERT_TRUE(WaitForPolls('Q', 4));  // 6 s: longer than the delay
  EXPECT_FALSE(FileExists(Record()));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery, 2));
  auto on_battery = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForRecord());
  EXPECT_GE(std::chrono::steady_clock::now() - on_battery,
            std::chrono::milliseconds(3500));
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogOnBattery, kLogSmartBoost,
                               kLogOnBattery, kLogSystemShutdown}));
  EXPECT_EQ(HookNames(), (Texts{"EXEC_NOPOWER", "EXEC_NOPOWER", "EXEC_DOWN"}));
}

TEST_F(DaemonTest, LinkLostOnBatteryStillShutsDown) {
  Configure("SHUTDOWN_DELAY = 6\n");
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  ups_.Do("silent");
  ASSERT_TRUE(WaitForLog(kLogLinkLost));
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogOnBattery, kLogLinkLost, kLogSystemShutdown,
                               kLogUpsShutdownFailed}));
  EXPECT_EQ(HookNames(), (Texts{"EXEC_NOPOWER", "EXEC_CONNECTION_LOST", "EXEC_DOWN"}));
}

TEST_F(DaemonTest, HooksInheritNoDescriptors) {
  std::string listing = dir_.File("fds");
  // ls lists its own descriptors: the standard three and the directory it reads.
  Configure("EXEC_NOPOWER = ls /proc/self/fd > " + listing + "; true\n");
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(listing).empty(); }));
  EXPECT_EQ(FileLines(listing), (Texts{"0", "1", "2", "3"}));
}

// Mains or boost at the poll that follows the end of the delay still cancel it;
// anything else, no answer included, goes on with the shutdown.
class DelayEndTest : public DaemonTest {
 protected:
  // Goes on battery with a delay of 2 s, and makes `change` at the simulator right
  // after the next poll, the last one before the delay runs out.
  void ChangeInTheLastCycle(const std::string& change) {
    Configure("SHUTDOWN_DELAY = 2\n");
    StartDaemon();
    ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
    ups_.Do("status 10");
    ASSERT_TRUE(WaitForLog(kLogOnBattery));
    ASSERT_TRUE(WaitForPolls('Q', 1));
    ups_.Do(change);
  }
};

TEST_F(DelayEndTest, MainsBackCancels) {
  ChangeInTheLastCycle("status 08");
  ASSERT_TRUE(WaitForLog(kLogPowerRestored));
  ASSERT_TRUE(WaitForPolls('Q', 2));
  EXPECT_FALSE(FileExists(Record()));
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogOnBattery, kLogPowerRestored}));
  EXPECT_TRUE(WaitForHooks({"EXEC_NOPOWER", "EXEC_POWER"})) << ReadWholeFile(Hooks());
}

TEST_F(DelayEndTest, BoostCancels) {
  ChangeInTheLastCycle("status 0C");
  ASSERT_TRUE(WaitForLog(kLogSmartBoost));
  ASSERT_TRUE(WaitForPolls('Q', 2));
  EXPECT_FALSE(FileExists(Record()));
  EXPECT_EQ(HookNames(), Texts{"EXEC_NOPOWER"});
}

TEST_F(DelayEndTest, NoAnswerGoesOn) {
  ChangeInTheLastCycle("silent");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogOnBattery, kLogSystemShutdown,
                               kLogUpsShutdownFailed}));
}

TEST_F(DelayEndTest, OtherReplyGoesOn) {
  ChangeInTheLastCycle("status 18");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogOnBattery, "UPS status \"18\" not understood",
                               kLogSystemShutdown}));
  EXPECT_EQ(HookNames(), (Texts{"EXEC_NOPOWER", "EXEC_DOWN"}));
}

// With the link down, the poll at the end of the delay could not cancel it: the
// shutdown goes on at once, without one more "Y" and its reply time-out.
TEST_F(DaemonTest, DelayEndWithTheLinkDownGoesOnAtOnce) {
  Configure("SHUTDOWN_DELAY = 12\n");
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  ups_.Do("silent");
  ASSERT_TRUE(WaitForLog(kLogLinkLost));
  ASSERT_TRUE(WaitForRecord());
  std::vector<SimulatedUps::Arrival> arrivals = ups_.ReceivedWithTimes();
  auto shutdown = std::find_if(arrivals.begin(), arrivals.end(),
                               [](const auto& a) { return a.command == 'S'; });
  ASSERT_NE(shutdown, arrivals.end());
  ASSERT_NE(shutdown, arrivals.begin());
  const SimulatedUps::Arrival& last_poll = *(shutdown - 1);
  ASSERT_EQ(last_poll.command, 'Y');
  // A contact poll that went unanswered (2 s) and the cycle's sleep (1.5 s) lie
  // between the last "Y" and the switch-off; a "Y" at the end of the delay would
  // be followed by its reply time-out alone.
  EXPECT_GE(shutdown->seconds - last_poll.seconds, 3.4);
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished, kLogOnBattery,
                               kLogLinkLost, kLogSystemShutdown, kLogUpsShutdownFailed}));
}

#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;  // ThreadSanitizer's own background thread
#else
constexpr int kSanitizerThreads = 0;
#endif

// The reply time-out and the shutdown delay are deadlines, not threads: the daemon
// is its monitor loop and its control thread, also while a delay runs.
TEST_F(DaemonTest, DaemonRunsOnTwoThreads) {
  Configure("SHUTDOWN_DELAY = 600\n");
  ChildProcess& daemon = StartDaemon();
  auto threads = [&] {
    int count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(daemon.pid()) + "/task").c_str());
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
  };
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  EXPECT_EQ(threads(), 2 + kSanitizerThreads);
  ups_.Do("silent");
  ASSERT_TRUE(WaitForPolls('Q', 1));
  ups_.Do("answer\nstatus 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  ASSERT_TRUE(WaitForPolls('Q', 1));
  EXPECT_EQ(threads(), 2 + kSanitizerThreads);
}

}  // namespace
