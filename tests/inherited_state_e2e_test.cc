// A daemon started by a careless parent, end to end: closed standard descriptors,
// other descriptors left open, ignored and blocked signals.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

std::string DescriptorTarget(pid_t pid, int fd) {
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The descriptors process `pid` has open, in order.
std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> open_ones;
  DIR* listing = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (listing == nullptr) return open_ones;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') open_ones.push_back(std::stoi(entry->d_name));
  }
  closedir(listing);
  std::sort(open_ones.begin(), open_ones.end());
  return open_ones;
}

// The hexadecimal signal set on the line `name` of /proc/PID/status.
unsigned long long StatusSignalSet(pid_t pid, const std::string& name) {
  for (const std::string& line : FileLines("/proc/" + std::to_string(pid) + "/status")) {
    if (line.rfind(name + ":\t", 0) == 0)
      return std::stoull(line.substr(name.size() + 2), nullptr, 16);
  }
  return ~0ull;
}

class InheritedStateTest : public DaemonTest {
 protected:
  ChildProcess& StartWith(const std::vector<std::string>& argv,
                          const ChildOptions& options) {
    daemons_.push_back(std::make_unique<ChildProcess>(argv, options));
    return *daemons_.back();
  }
};

TEST_F(InheritedStateTest, ClosedStandardDescriptorsNeverReachTheUps) {
  // Standard output alone closed: the UPS port would become descriptor 1 and
  // receive the console copy of every log line (kLogOnBattery: an "S").
  for (const std::vector<int>& closed :
       {std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
    Configure();
    ChildOptions options = Options();
    options.closed = closed;
    ChildProcess& daemon = StartWith({TernoxBinary(), Config()}, options);
    ASSERT_TRUE(WaitForLog(kLogLinkEstablished, daemons_.size()));
    ups_.Do("status 10");
    ASSERT_TRUE(WaitForLog(kLogOnBattery, daemons_.size()));
    ASSERT_TRUE(WaitForPolls('Q', 2));
    std::string received = ups_.Received();
    EXPECT_EQ(received.find_first_not_of("YQ"), std::string::npos) << received;
    for (int fd = 0; fd <= 2; ++fd)
      EXPECT_EQ(DescriptorTarget(daemon.pid(), fd), "/dev/null") << fd;
    EXPECT_EQ(Check(), 0);  // the marker and the socket work all the same
    daemon.KillGroup();
    ups_.Do("status 08");
  }
}

TEST_F(InheritedStateTest, HooksAndThePowerOffGetOnlyTheStandardDescriptors) {
  // Each command writes its pid and becomes a sleep, looked at from here once it
  // sleeps (while it starts, the loader holds a library open for a moment).
  std::string hook_pid = dir_.File("hook-pid");
  std::string poweroff_pid = dir_.File("poweroff-pid");
  Configure("SHUTDOWN_DELAY = 1\nEXEC_NOPOWER = echo $$ > " + hook_pid +
            " && exec sleep 60\n");
  ChildOptions options = Options();
  options.environment["TERNOX_POWEROFF_COMMAND"] =
      "echo $$ > " + poweroff_pid + " && exec sleep 60";
  options.opened = {{3, Config()}, {7, Config()}, {10, "/dev/null"}, {251, Config()}};
  ChildProcess& daemon = StartWith({TernoxBinary(), Config()}, options);
  ASSERT_TRUE(WaitForLog("Communication established"));
  for (int fd : OpenDescriptors(daemon.pid()))
    EXPECT_NE(DescriptorTarget(daemon.pid(), fd), Config()) << fd;  // none kept
  ups_.Do("status 10");
  for (const std::string& record : {hook_pid, poweroff_pid}) {
    SCOPED_TRACE(record);
    pid_t pid = 0;
    ASSERT_TRUE(WaitUntil([&] {
      std::vector<std::string> lines = FileLines(record);
      pid = lines.empty() ? 0 : std::stoi(lines[0]);
      std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
      return pid > 0 && stat.find("(sleep) S ") != std::string::npos;
    }));
    EXPECT_EQ(OpenDescriptors(pid), (std::vector<int>{0, 1, 2}));
    kill(pid, SIGKILL);  // the hook's group is its own: no test fixture ends it
  }
}

TEST_F(InheritedStateTest, IgnoredAndBlockedSignalsAreReset) {
  // With SIGCHLD ignored, a finished hook cannot be waited for ("Exec error 10").
  Configure("EXEC_NOPOWER = exit 3\n");
  ChildOptions options = Options();
  options.stdout_path = Console();
  ChildProcess& daemon = StartWith({"/usr/bin/env", "--ignore-signal=CHLD,USR1",
                                    "--block-signal=USR2,INT", TernoxBinary(), Config()},
                                   options);
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog("Exec exit 3 rc = 3"));
  std::vector<std::string> texts = LogTexts();
  EXPECT_EQ(texts.back(), "Exec exit 3 rc = 3");
  EXPECT_EQ(texts[texts.size() - 2], kLogOnBattery);

  // Signals 32 and 33 belong to the C library, which sets them up itself.
  const unsigned long long kLibrarySignals = 3ull << 31;
  // SIGPIPE and SIGXFSZ are ignored on purpose: a closed pipe or a file size limit
  // must fail a write, not end the daemon.
  EXPECT_EQ(StatusSignalSet(daemon.pid(), "SigIgn") & ~kLibrarySignals,
            (1ull << (SIGPIPE - 1)) | (1ull << (SIGXFSZ - 1)));
  EXPECT_EQ(StatusSignalSet(daemon.pid(), "SigBlk"), 0ull);
  kill(daemon.pid(), SIGUSR1);  // no longer ignored: it ends the daemon
  EXPECT_EQ(daemon.Wait(), 128 + SIGUSR1);
}

}  // namespace
