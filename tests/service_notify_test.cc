// The service manager's view: a datagram socket stands in for $NOTIFY_SOCKET and
// the test reads what the real daemon tells it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

// 4 s in microseconds, the interval the daemon is started with. A hook limit is added to it: with
// HOOK_TIMEOUT = 7 the daemon must announce 4000000 + 7000000 = 11000000.
constexpr char kWatchdogUsec[] = "4000000";
// The largest 64-bit value, which stands for a watchdog that is switched off.
constexpr char kNoWatchdog[] = "WATCHDOG_USEC=18446744073709551615";

class ServiceNotifyTest : public DaemonTest {
 protected:
  void SetUp() override {
    // A datagram socket keeps message boundaries, so one recv yields one whole notification, even
    // one of two lines. It is bound here, before a test starts the daemon, so that the first
    // message finds its receiver.
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir_.File("notify");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override { close(socket_); }

  ChildProcess& StartNotifyingDaemon() {
    ChildOptions options = Options();
    options.stdout_path = Console();
    options.environment["NOTIFY_SOCKET"] = dir_.File("notify");
    options.environment["WATCHDOG_USEC"] = kWatchdogUsec;
    // A value inherited from the environment of the test run would name another process than this
    // daemon.
    options.unset.push_back("WATCHDOG_PID");
    daemons_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TernoxBinary(), Config()}, options));
    return *daemons_.back();
  }
  // Reads datagrams until one equals `state`; every one read is kept in order.
  bool WaitForState(const std::string& state,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd ready{socket_, POLLIN, 0};
      // The short poll brings the loop back to its deadline check at least about every 50 ms while
      // nothing arrives.
      if (poll(&ready, 1, 50) != 1) continue;
      char buffer[512];
      ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      states_.emplace_back(buffer, static_cast<size_t>(n));
      // Only the datagram just read is compared, so a state that was seen earlier does not satisfy
      // a later call. That is how a second READY=1 can be awaited after a reload.
      if (states_.back() == state) return true;
    }
    return false;
  }
  size_t Count(const std::string& state) {
    // Counts what WaitForState has read so far; datagrams still queued in the socket are not
    // included.
    return static_cast<size_t>(std::count(states_.begin(), states_.end(), state));
  }

  int socket_ = -1;
  std::vector<std::string> states_;
};

TEST_F(ServiceNotifyTest, ReadyOncePortIsOpenThenWatchdogEveryCycle) {
  Configure();
  ChildProcess& daemon = StartNotifyingDaemon();
  ASSERT_TRUE(WaitForState("READY=1"));
  // Everything read is kept, so this also shows that no other message came before READY=1.
  EXPECT_EQ(states_, std::vector<std::string>{"READY=1"});
  EXPECT_EQ(LogTexts(), std::vector<std::string>{kLogStarted});
  ASSERT_TRUE(WaitForState("WATCHDOG=1"));
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  size_t pets = Count("WATCHDOG=1");
  ASSERT_TRUE(WaitForPolls('Q', 2));
  ASSERT_TRUE(WaitForState("WATCHDOG=1"));
  EXPECT_GT(Count("WATCHDOG=1"), pets);

  // A reload is announced, and a stop.
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(WaitForState("RELOADING=1"));
  ASSERT_TRUE(WaitForState("READY=1"));
  kill(daemon.pid(), SIGTERM);
  ASSERT_TRUE(WaitForState("STOPPING=1"));
  EXPECT_EQ(daemon.Wait(), 0);
}

TEST_F(ServiceNotifyTest, HookTimeLengthensTheWatchdogAndShutdownEndsIt) {
  Configure("HOOK_TIMEOUT = 7\n");
  StartNotifyingDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  // EXEC_NOPOWER: the watchdog gets the hook's time limit on top, then its own back.
  ASSERT_TRUE(WaitForState("WATCHDOG_USEC=11000000"));
  // Both lines must come in a single datagram: the normal interval is restored together with a
  // sign of life.
  ASSERT_TRUE(
      WaitForState(std::string("WATCHDOG_USEC=") + kWatchdogUsec + "\nWATCHDOG=1"));
  ups_.Do("status 40");
  ASSERT_TRUE(WaitForRecord());
  ASSERT_TRUE(WaitForState(kNoWatchdog));
  // Once the shutdown has begun nothing turns it on again, not EXEC_DOWN either.
  WaitForState("none", std::chrono::milliseconds(2000));
  // No message equals "none", so the wait above merely collects for 2 s. From the first switch-off
  // on, that one message must be all there is; had it not come, the list would be empty and differ
  // too.
  std::vector<std::string> after(std::find(states_.begin(), states_.end(), kNoWatchdog),
                                 states_.end());
  EXPECT_EQ(after, std::vector<std::string>{kNoWatchdog});
}

TEST_F(ServiceNotifyTest, NoReadyWhenThePortCannotBeOpened) {
  Configure("", dir_.File("no-such-port"));
  ChildProcess& daemon = StartNotifyingDaemon();
  EXPECT_EQ(daemon.Wait(), 254);
  // The daemon has ended, so this only collects what it may have left in the socket.
  WaitForState("none", std::chrono::milliseconds(200));
  EXPECT_EQ(states_, std::vector<std::string>{});
}

TEST_F(ServiceNotifyTest, HookWithoutTimeLimitSwitchesTheWatchdogOffMeanwhile) {
  // Without a limit there is no finite time to add to the interval, so the watchdog goes off for
  // the hook and comes back afterwards.
  Configure("HOOK_TIMEOUT = 0\n");
  StartNotifyingDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForState(kNoWatchdog));
  ASSERT_TRUE(
      WaitForState(std::string("WATCHDOG_USEC=") + kWatchdogUsec + "\nWATCHDOG=1"));
}

}  // namespace
