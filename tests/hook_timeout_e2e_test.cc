// Hooks that hang, end to end: the daemon ends them after HOOK_TIMEOUT and goes on
// polling and shutting down.
#include <signal.h>

#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

TEST_F(DaemonTest, HangingHooksStopNeitherPollingNorTheShutdown) {
  Configure(  // "&&", since a ";" would start a comment
      "HOOK_TIMEOUT = 1\n"
      "EXEC_NOPOWER = sleep 30\n"
      "EXEC_DOWN = trap '' TERM && sleep 30\n");
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog("Exec sleep 30 rc = 143"));
  ASSERT_TRUE(WaitForPolls('Q', 2));  // polling goes on at once
  ups_.Do("status 08");
  ASSERT_TRUE(WaitForLog(kLogPowerRestored));

  // The shutdown hook ignores SIGTERM: SIGKILL 5 s later, then the power-off.
  StartClient("-shutdown");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "poweroff\n");
  EXPECT_TRUE(daemons_[0]->Running()) << ReadWholeFile(Console());
  EXPECT_EQ(
      LogTexts(),
      (Texts{kLogStarted, kLogLinkEstablished, kLogOnBattery,
             "Exec sleep 30 timed out after 1 s", "Exec sleep 30 rc = 143",
             kLogPowerRestored, kLogAdminShutdown,
             "Exec trap '' TERM && sleep 30 timed out after 1 s",
             "Exec trap '' TERM && sleep 30 rc = 137"}));
  EXPECT_EQ(HookNames(), Texts{"EXEC_POWER"});
}

// The time-out is logged when the limit is reached, while the hook still runs: a
// hook that ignores SIGTERM sees the line before its SIGKILL 5 s later.
TEST_F(DaemonTest, TimeOutIsLoggedWhenTheLimitIsReached) {
  WriteWholeFile(dir_.File("hook.sh"),
                 "until grep -q 'timed out' " + Log() + "; do sleep 0.05; done\n"
                 "echo saw > " + dir_.File("saw") + "\n"
                 "sleep 30\n");
  const std::string hook = "trap '' TERM && sh " + dir_.File("hook.sh");
  Configure("HOOK_TIMEOUT = 1\nEXEC_NOPOWER = " + hook + "\n");
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog("Exec " + hook + " rc = 137")) << ReadWholeFile(Log());
  EXPECT_TRUE(FileExists(dir_.File("saw")));
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished, kLogOnBattery,
                               "Exec " + hook + " timed out after 1 s",
                               "Exec " + hook + " rc = 137"}));
}

TEST_F(DaemonTest, BackgroundChildOfAHookIsNotWaitedFor) {
  Configure("HOOK_TIMEOUT = 60\nEXEC_NOPOWER = sleep 60 & echo $! > " +
            dir_.File("child") + "\n");
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  EXPECT_TRUE(WaitForPolls('Q', 2));
  EXPECT_EQ(LogTexts().back(), kLogOnBattery);
  ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(dir_.File("child")).empty(); }));
  kill(std::stoi(ReadWholeFile(dir_.File("child"))), SIGKILL);
}

}  // namespace
