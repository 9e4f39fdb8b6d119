// The running daemon's memory: locked once the start-up is done, and small.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/net_fixture.h"

namespace {

TEST_F(NetTest, RunningDaemonKeepsItsMemoryLockedAndSmall) {
  // The sanitizers' shadow memory cannot be locked; their runtimes ignore mlockall.
  if (UnderSanitizer()) GTEST_SKIP() << "memory is not locked under a sanitizer";
  // Serving too, so that every thread of a primary runs.
  ConfigureServer();
  StartServing();
  int pid = daemons_.back()->pid();
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));  // a hook ran: a child was started
  long resident = StatusKiB(pid, "VmRSS");
  long locked = StatusKiB(pid, "VmLck");
  ASSERT_GT(resident, 0);
  // Locked is what is mapped with the lock, resident or not: the two stay close
  // only while no thread reserves memory it does not use (a heap arena, a stack).
  EXPECT_GE(locked, resident * 9 / 10) << "resident " << resident << " KiB";
  EXPECT_LE(locked, resident * 11 / 10 + 256) << "resident " << resident << " KiB";
  EXPECT_LT(resident, 8 * 1024);
  EXPECT_EQ(EventTexts(),
            (std::vector<std::string>{kLogStarted, kLogLinkEstablished, kLogOnBattery}));
}

// Without the right to lock memory (no CAP_IPC_LOCK, a limit of 0) the daemon says so
// once and guards the machine all the same.
TEST_F(DaemonTest, DaemonThatMayNotLockItsMemoryWarnsOnceAndRuns) {
  if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "setpriv or prlimit missing";
  }
  if (UnderSanitizer()) GTEST_SKIP() << "memory is not locked under a sanitizer";
  Configure();
  ChildOptions options = Options();
  options.stdout_path = Console();
  daemons_.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/prlimit", "--memlock=0:0", "/usr/bin/setpriv",
                               "--bounding-set=-ipc_lock", TernoxBinary(), Config()},
      options));
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  EXPECT_EQ(EventTexts(), (std::vector<std::string>{kLogStarted, MemoryNotLockedText(EPERM),
                                                  kLogLinkEstablished, kLogOnBattery}));
  EXPECT_EQ(StatusKiB(daemons_.back()->pid(), "VmLck"), 0);
}

}  // namespace
