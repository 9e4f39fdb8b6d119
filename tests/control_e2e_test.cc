// Control requests end to end: clients with and without a daemon, bad datagrams.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

// Requests reach the daemon through the real client or as raw datagrams, which let a test choose
// the exact bytes and the sending user.
class ControlTest : public DaemonTest {
 protected:
  void StartConnectedDaemon(const std::string& extra = "") {
    Configure(extra);
    StartDaemon();
    // Waiting for this line makes sure a daemon is up, so that a client started next has one to
    // hand its request to.
    ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  }
  // Sends raw bytes to the daemon's control socket.
  int SendDatagram(const void* bytes, size_t size) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = RuntimeDir() + "/control";
    // The address is zeroed and at most size - 1 bytes are copied, so the path stays
    // null-terminated; a longer one would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ssize_t n =
        sendto(fd, bytes, size, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(fd);
    return n == static_cast<ssize_t>(size) ? 0 : errno;
  }
  int SendValue(uint32_t value) { return SendDatagram(&value, sizeof value); }
  // Sends `value` from a child process that runs as `uid`; 0 once it is sent.
  int SendValueAs(uid_t uid, uint32_t value) {
    if (uid == 0) return SendValue(value);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = RuntimeDir() + "/control";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Path and address are built before the fork, because building a string may allocate memory,
    // which is not async-signal-safe in the child.
    pid_t child = fork();
    if (child == 0) {  // only async-signal-safe calls from here on
      // Groups and gid change before the uid: once it is an ordinary user, the process may no
      // longer change them.
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
      int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ssize_t n = sendto(fd, &value, sizeof value, 0,
                         reinterpret_cast<sockaddr*>(&address), sizeof address);
      _exit(n == static_cast<ssize_t>(sizeof value) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    // 0 means sent, 1 a failed send, 2 a failed change of user, and -1 a failed fork or wait or a
    // child ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// The daemon carries the shutdown out and the client only asks: it prints nothing and stays alive,
// so it is killed before its output is read.
TEST_F(ControlTest, ShutdownRequestGoesToTheDaemon) {
  StartConnectedDaemon();
  ChildProcess& client = StartClient("-shutdown");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "poweroff\n");
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogAdminShutdown}));
  EXPECT_EQ(HookNames(), Texts{"EXEC_DOWN"});
  // The request was already in the log when the hook ran, so logging has to come before EXEC_DOWN.
  EXPECT_EQ(HookSawLogTexts(), Texts{kLogAdminShutdown});
  EXPECT_EQ(ups_.CountReceived('S'), 0u);
  EXPECT_TRUE(client.Running());
  client.KillGroup();
  EXPECT_EQ(client.ReadAllOutput(std::chrono::seconds(1)), "");
}

TEST_F(ControlTest, RebootRequestGoesToTheDaemon) {
  StartConnectedDaemon();
  StartClient("-reboot");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "reboot\n");
  EXPECT_EQ(LogTexts().back(), kLogAdminReboot);
  EXPECT_EQ(ups_.CountReceived('S'), 0u);
}

TEST_F(ControlTest, DownRequestWhileOnBatterySwitchesTheUpsOff) {
  // The long delay keeps the battery's own shutdown out of the way, so the record comes from the
  // request.
  StartConnectedDaemon("SHUTDOWN_DELAY = 600\n");
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  StartClient("-down");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "poweroff\n");
  EXPECT_EQ(LogTexts().back(), kLogAdminShutdown);
  EXPECT_EQ(HookNames(), (Texts{"EXEC_NOPOWER", "EXEC_DOWN"}));
  // S has to be the last byte the UPS gets, so no poll may follow it.
  EXPECT_EQ(ups_.Received().back(), 'S');
}

// With no daemon started, the client logs the request, runs the hook and sends S itself. S is all
// the UPS receives, so the client does not poll.
TEST_F(ControlTest, DownWithoutDaemonIsCarriedOutLocally) {
  Configure();
  ChildProcess& client = StartClient("-down");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(LogTexts(), Texts{kLogAdminShutdown});
  EXPECT_EQ(HookNames(), Texts{"EXEC_DOWN"});
  EXPECT_EQ(HookSawLogTexts(), Texts{kLogAdminShutdown});
  EXPECT_EQ(ups_.Received(), "S");
  EXPECT_TRUE(client.Running());
}

TEST_F(ControlTest, DownWithoutDaemonOrPortStillShutsDown) {
  Configure("", dir_.File("no-such-port"));
  StartClient("-down");
  ASSERT_TRUE(WaitForRecord());
  // The request is logged before the port is tried, and the failed open is logged as fatal yet
  // does not stop the power-off.
  EXPECT_EQ(LogTexts(),
            (Texts{kLogAdminShutdown,
                   "FATAL ERROR: Cannot open port \"" + dir_.File("no-such-port") + "\"",
                   dir_.File("no-such-port") + ": No such file or directory"}));
  EXPECT_EQ(RecordText(), "poweroff\n");
}

TEST_F(ControlTest, ShutdownAndRebootWithoutDaemonLeaveTheUpsAlone) {
  Configure();
  for (const char* word : {"-shutdown", "-reboot"}) {
    // Without this the record of the first round would satisfy the wait of the second at once.
    unlink(Record().c_str());
    StartClient(word);
    ASSERT_TRUE(WaitForRecord()) << word;
  }
  EXPECT_EQ(LogTexts(), (Texts{kLogAdminShutdown,
                               kLogAdminReboot}));
  EXPECT_EQ(RecordText(), "reboot\n");
  EXPECT_EQ(ups_.Received(), "");
}

TEST_F(ControlTest, BadDatagramsAreDroppedAndOnlyTheFirstRequestCounts) {
  StartConnectedDaemon();
  for (uint32_t value : {0u, 1u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(SendValue(value), 0);
  // Both wrong sizes begin like a valid 3 on a little-endian machine, so only their length gives
  // them away; a 3 read from either would log a shutdown.
  const char short_one[2] = {3, 0};
  const uint32_t long_one[2] = {3, 3};
  EXPECT_EQ(SendDatagram(short_one, sizeof short_one), 0);
  EXPECT_EQ(SendDatagram(long_one, sizeof long_one), 0);
  // An empty datagram is a message of its own on this socket type, not an end of file, and must
  // not keep the daemon from reading on.
  EXPECT_EQ(SendDatagram("", 0), 0);
  // 4 asks for a reboot and 3 for a shutdown. The 4 comes first and wins, so the later 3 must
  // leave no trace in the log or the record.
  EXPECT_EQ(SendValue(4), 0);
  EXPECT_EQ(SendValue(3), 0);
  ASSERT_TRUE(WaitForPolls('Q', 3));  // polling goes on while the bad ones are dropped
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(LogTexts().back(), kLogAdminReboot);
  EXPECT_EQ(LogCount(kLogAdminShutdown), 0u);
  EXPECT_EQ(RecordText(), "reboot\n");
}

TEST_F(ControlTest, RequestFromAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  StartConnectedDaemon();
  std::string socket_path = RuntimeDir() + "/control";
  chmod(dir_.path().c_str(), 0755);
  chmod(RuntimeDir().c_str(), 0755);
  chmod(socket_path.c_str(), 0666);  // let the other user reach the check itself
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(SendValue(3) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(WaitForLog("Refused control request from uid 65534"));
  ASSERT_TRUE(WaitForPolls('Q', 2));
  EXPECT_FALSE(FileExists(Record()));
  EXPECT_EQ(LogCount(kLogAdminShutdown), 0u);
}

// A daemon run by an ordinary user takes requests from root and from that user;
// anyone else is refused.
TEST_F(ControlTest, DaemonOfAnOrdinaryUserTakesRequestsFromRootAndItself) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  std::string setpriv = FindProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is missing (scripts/install-deps.sh)";
  constexpr uid_t kDaemonUser = 65534;
  constexpr uid_t kOtherUser = 65533;
  // The daemon's user owns the test directory (log, runtime directory, records)
  // and the simulator's device.
  ASSERT_EQ(chown(dir_.path().c_str(), kDaemonUser, kDaemonUser), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(ups_.device().c_str(), kDaemonUser, kDaemonUser), 0);
  Configure();
  static const struct {
    const char* who;
    uid_t sender;
    bool carried_out;
  } kCases[] = {
      {"another user", kOtherUser, false},  // then root, to the same daemon
      {"root", 0, true},
      {"the daemon's own user", kDaemonUser, true},
  };
  // A refused request leaves the daemon usable for the next case, a carried-out one uses it up. So
  // the first daemon refuses the other user and then obeys root, and a second one is started for
  // its own user.
  bool need_daemon = true;
  for (const auto& c : kCases) {
    if (need_daemon) {
      daemons_.clear();  // the one before sleeps after its shutdown
      // An old log or record would satisfy the waits below before the new daemon had done
      // anything.
      for (const std::string& file : {Log(), Record()}) unlink(file.c_str());
      ChildOptions options = Options();
      options.stdout_path = Console();
      daemons_.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{setpriv, "--reuid=" + std::to_string(kDaemonUser),
                                   "--regid=" + std::to_string(kDaemonUser),
                                   "--clear-groups", TernoxBinary(), Config()},
          options));
      ASSERT_TRUE(WaitForLog(kLogLinkEstablished)) << c.who;
      struct stat log_info;
      ASSERT_EQ(stat(Log().c_str(), &log_info), 0);
      ASSERT_EQ(log_info.st_uid, kDaemonUser);  // the daemon runs as that user
      // Let the other user reach the check itself.
      ASSERT_EQ(chmod((RuntimeDir() + "/control").c_str(), 0666), 0);
      need_daemon = false;
    }
    ASSERT_EQ(SendValueAs(c.sender, 3), 0) << c.who;
    if (c.carried_out) {
      EXPECT_TRUE(WaitForRecord()) << c.who;
      EXPECT_EQ(RecordText(), "poweroff\n") << c.who;
      EXPECT_EQ(LogTexts().back(), kLogAdminShutdown) << c.who;
      need_daemon = true;
    } else {
      EXPECT_TRUE(
          WaitForLog("Refused control request from uid " + std::to_string(kOtherUser)))
          << c.who;
      EXPECT_TRUE(WaitForPolls('Q', 2)) << c.who;
      EXPECT_FALSE(FileExists(Record())) << c.who;
      EXPECT_EQ(LogCount(kLogAdminShutdown), 0u) << c.who;
    }
  }
}

TEST_F(ControlTest, ControlSocketIsPrivate) {
  StartConnectedDaemon();
  struct stat info;
  ASSERT_EQ(stat((RuntimeDir() + "/control").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Mode 0600 stops other ordinary users at the socket, before the daemon's own uid check, which
  // is why the tests above widen it first.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((RuntimeDir() + "/here").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
