// The runtime directory end to end, attacked as another local user would: a lock
// on the marker, a directory made beforehand, links, FIFOs and sockets of their
// own, a faked marker; two daemons at the same instant; a directory that cannot be
// made.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

// The same number is written out in the setpriv arguments and in the expected "owned by uid
// 65534", so the three must change together.
constexpr uid_t kNobody = 65534;

// Puts setpriv in front of the command, which then runs with that user and group and no
// supplementary groups. setpriv replaces itself with the command, so the child's process id is the
// command's own. Changing user this way needs root.
std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// The whole log line expected when the daemon runs without a marker; `problem` is the part that
// differs between the cases.
std::string Unmarked(const std::string& directory, const std::string& problem) {
  return "Runtime directory \"" + directory + "\" " + problem +
         ": running unmarked, -check and requests will not reach this daemon";
}

// "1 PID START BOOT": a marker as the daemon writes it, naming process `pid`.
std::string MarkerNaming(pid_t pid) {
  // The second field of the stat line is the program's name in parentheses and may itself hold
  // spaces or parentheses, so counting starts behind the last ')'. Skipping two characters leaves
  // the text at field 3.
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::string field = stat.substr(stat.rfind(')') + 2);
  // Nineteen fields are dropped, 3 to 21, which leaves field 22 in front: the start time in clock
  // ticks since boot.
  for (int i = 3; i < 22; ++i) field = field.substr(field.find(' ') + 1);
  // A start time counted from boot can recur after a restart of the machine; together with the
  // boot id it names one process.
  std::string boot = ReadWholeFile("/proc/sys/kernel/random/boot_id");
  return "1 " + std::to_string(pid) + " " + field.substr(0, field.find(' ')) + " " +
         boot.substr(0, boot.find('\n')) + "\n";
}

// A datagram socket bound at `path`, as another user's daemon would have it.
int BindSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts out zeroed and one byte less than the array is copied, so the path stays
  // terminated. The caller owns the returned descriptor, and the socket stays bound while it is
  // open.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

class RuntimeDirTest : public DaemonTest {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without root nothing below is tried
    // with the wrong user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    chmod(dir_.path().c_str(), 0755);  // another user may reach the runtime directory
  }
  // Ends the daemons of one case, so that none is still at work when the next case removes the
  // runtime directory and the log.
  void StopAll() {
    for (auto& daemon : daemons_) daemon->KillGroup();
    daemons_.clear();
  }
};

TEST_F(RuntimeDirTest, LockOnTheMarkerByAnotherUserChangesNothing) {
  Configure();
  ChildProcess& first = StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  first.KillGroup();  // its marker stays behind
  std::string here = RuntimeDir() + "/here";
  ASSERT_TRUE(FileExists(here));

  // flock needs only read access to lock a file, so another user can lock the marker. The shell
  // prints "locked" once flock holds the lock; reading that line orders the steps, and sleep then
  // keeps the lock for up to 60 s.
  ChildProcess holder(
      AsNobody({"flock", "--exclusive", here, "sh", "-c", "echo locked; exec sleep 60"}));
  ASSERT_EQ(holder.ReadLine(), "locked");
  EXPECT_NE(RunToEnd(AsNobody({"flock", "--nonblock", RuntimeDir() + "/lock", "true"}),
                     nullptr),
            0);  // the daemon's own lock cannot even be opened
  // The daemon is dead but its marker is there and locked by a live process: a lock alone must not
  // count as a running daemon.
  EXPECT_EQ(Check(), 1);

  StartDaemon();
  // The log still has the first daemon's line, so the second one is waited for.
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished, 2));
  EXPECT_EQ(Check(), 0);
  std::string output;
  EXPECT_EQ(RunToEnd(AsNobody({TernoxBinary(), "-check"}), &output, Options()), 0);
  EXPECT_EQ(output, "Ternox 1.4\r\n\r\nTERNOX active.\r\nUPS active.\r\n");
  // With the foreign lock still held, one more start must find the running daemon and end with 3.
  EXPECT_EQ(RunToEnd({TernoxBinary(), Config()}, &output, Options()), 3);
  EXPECT_EQ(output, "Ternox 1.4\r\n\r\nTERNOX already loaded!\r\n");
}

TEST_F(RuntimeDirTest, DirectoryOfAnotherUserOrOpenToOthersIsRefused) {
  // The runtime directory's parent is open to all, as /tmp is: another user can
  // make the directory before the daemon does.
  chmod(dir_.path().c_str(), 01777);
  std::string victim = dir_.File("victim");
  // Where the link of the third row leads; the other rows leave it unmade.
  std::string elsewhere = dir_.File("elsewhere");
  static const struct {
    const char* name;
    const char* problem;
  } kCases[] = {
      {"made by another user, with a faked marker and a socket of theirs",
       "refused: owned by uid 65534"},
      {"root's but open to all, with a link to a root file as marker",
       "refused: writable by others"},
      {"a link to another user's directory with a FIFO as marker",
       "refused: a symbolic link"},
      {"root's but its group may write", "refused: writable by others"},
  };
  // The branches below pick their setup by row number, with the last `else` serving row 2, so rows
  // cannot be reordered without them.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    std::error_code ignored;
    // Removing a symbolic link leaves its target, so `elsewhere` needs a call of its own. The log
    // and the record go too, because both are compared whole in each round.
    std::filesystem::remove_all(RuntimeDir(), ignored);
    std::filesystem::remove_all(elsewhere, ignored);
    unlink(Log().c_str());
    unlink(Record().c_str());
    WriteWholeFile(victim, "victim\n");
    chmod(victim.c_str(), 0600);
    std::string here = RuntimeDir() + "/here";
    int their_socket = -1;
    std::unique_ptr<ChildProcess> holder;
    if (i == 0) {
      ASSERT_EQ(mkdir(RuntimeDir().c_str(), 0755), 0);
      WriteWholeFile(here, "");
      lchown(here.c_str(), kNobody, kNobody);
      holder = std::make_unique<ChildProcess>(AsNobody(
          {"flock", "--exclusive", here, "sh", "-c", "echo locked; exec sleep 60"}));
      ASSERT_EQ(holder->ReadLine(), "locked");
      // The marker can be filled only now, as it names the holder's process id. Its process is
      // alive and its start time and boot id are true, so only the ownership speaks against it.
      WriteWholeFile(here, MarkerNaming(holder->pid()));
      their_socket = BindSocket(RuntimeDir() + "/control");
      ASSERT_GE(their_socket, 0);
      lchown((RuntimeDir() + "/control").c_str(), kNobody, kNobody);
      chown(RuntimeDir().c_str(), kNobody, kNobody);
    } else if (i == 1) {
      ASSERT_EQ(mkdir(RuntimeDir().c_str(), 0755), 0);
      // mkdir's mode is reduced by the umask (0777 becomes 0755 under 022), so the open mode is
      // set separately, here and in the 0775 case.
      chmod(RuntimeDir().c_str(), 0777);
      // A daemon that wrote its marker through this link would overwrite the victim, whose text is
      // compared below.
      ASSERT_EQ(symlink(victim.c_str(), here.c_str()), 0);
    } else if (i == 3) {
      ASSERT_EQ(mkdir(RuntimeDir().c_str(), 0755), 0);
      chmod(RuntimeDir().c_str(), 0775);
    } else {
      ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
      ASSERT_EQ(mkfifo((elsewhere + "/here").c_str(), 0644), 0);
      // The target has a foreign owner as well, yet the expected problem is the link: the
      // directory is judged by its own path, not by where it leads.
      chown(elsewhere.c_str(), kNobody, kNobody);
      ASSERT_EQ(symlink(elsewhere.c_str(), RuntimeDir().c_str()), 0);
    }

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Check(), 1);  // no daemon, and at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    Configure();
    StartDaemon();
    ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
    // The list is exact: one line tells of the refusal, and the daemon goes on to reach the UPS.
    EXPECT_EQ(LogTexts(), (Texts{kLogStarted,
                                 Unmarked(RuntimeDir(), kCases[i].problem),
                                 kLogLinkEstablished}));
    EXPECT_EQ(ReadWholeFile(victim), "victim\n");
    StartClient("-shutdown");  // finds no daemon: carries it out itself
    ASSERT_TRUE(WaitForRecord());
    EXPECT_EQ(RecordText(), "poweroff\n");
    // A request sent to the planted socket would be queued here. MSG_DONTWAIT makes an empty queue
    // give -1 instead of waiting.
    if (their_socket >= 0) {
      char byte;
      EXPECT_EQ(recv(their_socket, &byte, 1, MSG_DONTWAIT), -1);  // nothing captured
      close(their_socket);
    }
    StopAll();
  }
}

TEST_F(RuntimeDirTest, OfDaemonsStartedAtTheSameInstantExactlyOneRuns) {
  Configure();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<ChildProcess>> starts;
    for (int i = 0; i < 4; ++i) {
      starts.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{TernoxBinary(), Config()}, Options()));
    }
    auto ended = [&] {
      size_t count = 0;
      for (auto& start : starts) count += start->Running() ? 0 : 1;
      return count;
    };
    EXPECT_TRUE(WaitUntil([&] { return ended() == 3; }, std::chrono::seconds(10)));
    // The log is kept between rounds, so the counts grow: one line in round 0, two in round 1.
    ASSERT_TRUE(WaitForLog(kLogLinkEstablished, round + 1));
    // Asked again once the link is up: the fourth process must still be running, or the count
    // would be 4.
    EXPECT_EQ(ended(), 3u);
    for (auto& start : starts) {
      if (start->Running()) continue;
      EXPECT_EQ(start->Wait(), 3);
      EXPECT_EQ(start->ReadAllOutput(), "Ternox 1.4\r\n\r\nTERNOX already loaded!\r\n");
    }
    // Only one start line is added per round, so the three that were turned away wrote none.
    EXPECT_EQ(LogCount(kLogStarted), static_cast<size_t>(round + 1));
    EXPECT_EQ(Check(), 0);
  }
}

// Needs no other user: what lies in the daemon's own directory is never followed
// or waited on.
TEST_F(DaemonTest, MarkerThatIsNoFileAndLinkedSocketAreReplaced) {
  std::string victim = dir_.File("victim");
  WriteWholeFile(victim, "victim\n");
  ASSERT_EQ(mkdir(RuntimeDir().c_str(), 0755), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here; the time limit on
  // the check below catches that.
  ASSERT_EQ(mkfifo((RuntimeDir() + "/here").c_str(), 0644), 0);
  ASSERT_EQ(symlink(victim.c_str(), (RuntimeDir() + "/control").c_str()), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Check(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  Configure();
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(ReadWholeFile(victim), "victim\n");
  StartClient("-shutdown");
  ASSERT_TRUE(WaitForRecord());
  // The administrator's shutdown in the daemon's log shows that the request reached it, so the
  // planted link no longer stood in the control socket's place.
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogAdminShutdown}));
}

// Needs no other user: a marker naming a live process is believed only when
// nobody but its owner could have written it, and only for the process that
// started at the time it names (a process number is used again).
TEST_F(DaemonTest, MarkerIsBelievedOnlyWhenItCanBeTheDaemons) {
  // A plain sleep plays the daemon: the marker alone decides what the check says.
  ChildProcess named({"/bin/sleep", "60"});
  std::string marker = MarkerNaming(named.pid());
  // Position 2 is the first digit of the process id, so the search finds the space behind it. In
  // "1 77 500 b" that is 4, the start time begins at 5 and ends before 8, and the altered marker
  // reads "1 77 501 b".
  size_t start_at = marker.find(' ', 2) + 1;
  size_t start_end = marker.find(' ', start_at);
  std::string other_start =
      std::to_string(std::stoull(marker.substr(start_at, start_end - start_at)) + 1);
  std::string reused =
      marker.substr(0, start_at) + other_start + marker.substr(start_end);
  // Each later row changes one thing from the first, which passes, so a 1 can be laid to that
  // change.
  static const struct {
    const char* name;
    mode_t directory_mode, marker_mode;
    bool reused_number;
    int check;
  } kCases[] = {
      {"as a daemon writes it", 0755, 0644, false, 0},
      {"a marker its group may write", 0755, 0664, false, 1},
      {"in a directory its group may write", 0775, 0644, false, 1},
      {"naming a process that started at another time", 0755, 0644, true, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove_all(RuntimeDir(), ignored);
    ASSERT_EQ(mkdir(RuntimeDir().c_str(), 0755), 0);
    std::string here = RuntimeDir() + "/here";
    WriteWholeFile(here, c.reused_number ? reused : marker);
    ASSERT_EQ(chmod(here.c_str(), c.marker_mode), 0);
    ASSERT_EQ(chmod(RuntimeDir().c_str(), c.directory_mode), 0);
    EXPECT_EQ(Check(), c.check);
  }
}

// Needs no other user: a directory that cannot be made, a socket path too long.
class UnusableRuntimeDirTest : public DaemonTest {
 protected:
  // The daemon and the later check must both get their options from here with the same directory,
  // or they would look in different places.
  ChildOptions OptionsIn(const std::string& directory) {
    ChildOptions options = Options();
    options.environment["TERNOX_RUNTIME_DIR"] = directory;
    return options;
  }
};

TEST_F(UnusableRuntimeDirTest, WhatCannotBeMadeIsToldInOneLine) {
  // Lines about these directories are never cut, whatever TMPDIR is: under a
  // long one they are made in /tmp.
  std::unique_ptr<ScopedTempDir> short_parent;
  std::string parent = dir_.path();
  if (parent.size() > 60) {
    short_parent = std::make_unique<ScopedTempDir>("/tmp");
    parent = short_parent->path();
  }
  std::string missing = parent + "/missing/run";
  // Just long enough that the socket's path does not fit a socket address (108
  // bytes).
  std::string deep = parent + "/" + std::string(104 - parent.size(), 'd');
  static const struct {
    bool marked;
    const char* what;
  } kCases[] = {{false, "missing"}, {true, "deep"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string directory = c.marked ? deep : missing;
    unlink(Log().c_str());
    Configure();
    ChildOptions options = OptionsIn(directory);
    options.stdout_path = Console();
    daemons_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TernoxBinary(), Config()}, options));
    ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
    std::string told =
        c.marked ? "Control socket \"" + directory +
                       "/control\" cannot be made: File name too long (error 36): "
                       "requests will not reach this daemon"
                 : Unmarked(directory, "cannot be made: No such file or directory");
    EXPECT_EQ(LogTexts(),
              (Texts{kLogStarted, told, kLogLinkEstablished}));
    EXPECT_EQ(RunToEnd({TernoxBinary(), "-check"}, nullptr, OptionsIn(directory)),
              c.marked ? 0 : 1);
    daemons_.back()->KillGroup();
  }
}

}  // namespace
