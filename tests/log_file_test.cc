// The log file when it cannot be written: one message on standard error when that
// begins and one when it ends, and anything but a regular file refused at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/settings.h"
#include "gtest/gtest.h"
#include "log/event_log.h"
#include "log/log_file.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// Standard error sent to a file for the life of the object.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) {
    // Keeps the old standard error open under a spare number for the destructor to put back;
    // close-on-exec keeps that copy out of programs a test starts.
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 0);
    // Emptied at each opening, so a test that captures in a loop reads back its own round's
    // messages alone.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Works on the descriptor itself, so it catches direct writes to 2 as well as those through
    // stderr or std::cerr; number 2 then holds the file open without fd.
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStderr() {
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A line that is stored, so that no failure of an earlier test is pending.
    UseTestSettings(dir_.File("TERNOX.LOG"));
    // If an earlier test left a failure behind, the line that ends it brings the message that the
    // log is written again; it goes to a file of its own, since Stderr() reads another.
    CapturedStderr ignored(dir_.File("ignored"));
    LogEvent("ready");
  }
  std::string Stderr() { return ReadWholeFile(dir_.File("stderr")); }
  ScopedTempDir dir_;
};

TEST_F(LogFileTest, FailureAndRecoveryAreToldOnceEach) {
  std::string path = dir_.File("missing/TERNOX.LOG");
  Settings.LOG_NAME = path;
  {
    CapturedStderr capture(dir_.File("stderr"));
    LogEvent("lost");
    LogEvent("lost too");
    EXPECT_EQ(mkdir(dir_.File("missing").c_str(), 0755), 0);
    LogEvent("stored");
    LogEvent("stored too");
  }
  EXPECT_EQ(Stderr(), "ternox: cannot write to log file \"" + path +
                          "\": No such file or directory\n"
                          "ternox: log file \"" +
                          path + "\" is written again\n");
  EXPECT_EQ(FileLines(path, true), (std::vector<std::string>{"stored", "stored too"}));
}

TEST_F(LogFileTest, LineLeftCutByAnotherProcessIsEndedFirst) {
  // A fixed clock gives each line a known date and time, so the file can be compared whole, line
  // ends included.
  SetClockForTesting([] { return LocalDateTime{2001, 3, 7, 9, 5, 3}; });
  WriteWholeFile(dir_.File("TERNOX.LOG"), "07/03/2001 09:05:02 cut sho");
  // The file ends in "cut sho" with no line end, so this line has to put one first; the next finds
  // the file ended and adds none.
  LogEvent("next");
  LogEvent("after");
  SetClockForTesting(nullptr);
  EXPECT_EQ(ReadWholeFile(dir_.File("TERNOX.LOG")),
            "07/03/2001 09:05:02 cut sho\r\n"
            "07/03/2001 09:05:03 next\r\n07/03/2001 09:05:03 after\r\n");
}

TEST_F(LogFileTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A FIFO is tried both ways: with no reader a plain open for writing would wait, and with one it
  // would succeed, so there the refusal has to rest on the kind of file. The empty name stands for
  // the test directory itself.
  static const struct {
    const char* name;
    bool reader;
    const char* reason;
  } kCases[] = {
      {"fifo", false, "not a regular file but a FIFO"},  // would wait for a reader
      {"fifo", true, "not a regular file but a FIFO"},
      {"/dev/zero", false, "not a regular file but a character device"},
      {"", false, "not a regular file but a directory"},
  };
  for (const auto& c : kCases) {
    std::string path = c.name[0] == '/' ? std::string(c.name) : dir_.File(c.name);
    if (c.name[0] == '\0') path = dir_.path();
    SCOPED_TRACE(path);
    // Without O_NONBLOCK this open would itself wait for a writer.
    int reader = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    Settings.LOG_NAME = path;
    {
      CapturedStderr capture(dir_.File("stderr"));
      LogEvent("refused");
      LogEvent("refused again");
    }
    EXPECT_EQ(Stderr(),
              "ternox: cannot write to log file \"" + path + "\": " + c.reason + "\n");
    if (reader >= 0) {
      char byte;
      // Zero is the end of the data with no writer there, less than zero an empty FIFO or an
      // error; one would mean a byte got through.
      EXPECT_LE(read(reader, &byte, 1), 0);  // nothing was written into it
      close(reader);
    }
    // A stored line ends this round's failure, so the next round's first refusal is told again
    // rather than taken for the same failure; the message of recovery goes to the ignored file.
    Settings.LOG_NAME = dir_.File("TERNOX.LOG");
    CapturedStderr ignored(dir_.File("ignored"));
    LogEvent("back");
  }
}

// A log that another user could have put in place is refused, and nothing is
// written through it or created for it.
TEST_F(LogFileTest, LogAnotherUserCouldHaveChosenIsRefused) {
  std::string secret = dir_.File("secret");
  WriteWholeFile(secret, "root only\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const uid_t kOther = 65534;
  enum Left { kNothing, kLink, kDangling, kOthersFile };
  static const struct {
    const char* name;
    mode_t directory_mode;
    Left left_there;  // at the log's name, before the first line
    const char* reason;
    bool directory_of_other = false;
  } kCases[] = {
      {"link", 0755, kLink, "not a regular file but a symbolic link"},
      {"dangling link", 0755, kDangling, "not a regular file but a symbolic link"},
      {"link in a sticky directory", 01777, kLink, "not a regular file but a symbolic link"},
      {"another user's file", 01777, kOthersFile,
       "it belongs to uid 65534, neither root nor this daemon's user"},
      {"directory others may write", 0777, kNothing,
       "its directory may be written by group or others and has no sticky bit"},
      {"directory its group may write", 0770, kNothing,
       "its directory may be written by group or others and has no sticky bit"},
      {"another user's directory", 0755, kNothing,
       "its directory belongs to uid 65534, neither root nor this daemon's user", true},
      {"another user's sticky directory", 01777, kNothing,
       "its directory belongs to uid 65534, neither root nor this daemon's user", true},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string directory = dir_.File("logs" + std::to_string(++round));
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so the wanted bits, group and other write and sticky among
    // them, are set on their own.
    ASSERT_EQ(chmod(directory.c_str(), c.directory_mode), 0);
    std::string path = directory + "/TERNOX.LOG";
    std::string missing = directory + "/nologin";
    // Root gives them away.
    if ((c.left_there == kOthersFile || c.directory_of_other) && geteuid() != 0) continue;
    if (c.directory_of_other) {
      ASSERT_EQ(chown(directory.c_str(), kOther, kOther), 0);
    }
    if (c.left_there == kLink) {
      ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
    } else if (c.left_there == kDangling) {
      // An open that followed this link and created the file would make nologin, which the check
      // below would find.
      ASSERT_EQ(symlink(missing.c_str(), path.c_str()), 0);
    } else if (c.left_there == kOthersFile) {
      WriteWholeFile(path, "");
      ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
    }
    EXPECT_EQ(LogFileRefusal(path.c_str()), c.reason);
    Settings.LOG_NAME = path;
    {
      CapturedStderr capture(dir_.File("stderr"));
      LogEvent("refused");
      LogEvent("refused again");
    }
    EXPECT_EQ(Stderr(),
              "ternox: cannot write to log file \"" + path + "\": " + c.reason + "\n");
    EXPECT_EQ(ReadWholeFile(secret), "root only\n");
    EXPECT_FALSE(FileExists(missing));
    if (c.left_there == kNothing) {
      EXPECT_FALSE(FileExists(path));
    } else if (c.left_there == kOthersFile) {
      EXPECT_EQ(ReadWholeFile(path), "");
    }
    Settings.LOG_NAME = dir_.File("TERNOX.LOG");
    CapturedStderr ignored(dir_.File("ignored"));
    LogEvent("back");
  }
}

// What an administrator's set-up relies on goes on working: a log in a sticky
// directory, a directory reached through a link, a log its rotation copied and
// truncated, or moved away and made anew.
TEST_F(LogFileTest, WorkingSetUpsKeepTheirLog) {
  std::string sticky = dir_.File("sticky");
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  std::string logs = dir_.File("logs");
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  // This link is in the directory part of the path, which is allowed; one at the log's own name
  // would be refused.
  ASSERT_EQ(symlink(logs.c_str(), dir_.File("via").c_str()), 0);
  // The same file as via/TERNOX.LOG, so it already holds two lines when the rotation below begins.
  std::string rotated = logs + "/TERNOX.LOG";
  for (const std::string& path : {sticky + "/TERNOX.LOG", dir_.File("via/TERNOX.LOG")}) {
    SCOPED_TRACE(path);
    Settings.LOG_NAME = path;
    EXPECT_EQ(LogFileRefusal(path.c_str()), "");
    LogEvent("first");
    LogEvent("second");
    EXPECT_EQ(FileLines(path, true), (std::vector<std::string>{"first", "second"}));
  }
  Settings.LOG_NAME = rotated;
  ASSERT_EQ(truncate(rotated.c_str(), 0), 0);  // copytruncate
  // Has to land at the start of the emptied file: writing on at the old position would leave a gap
  // of zero bytes before it.
  LogEvent("after copytruncate");
  ASSERT_EQ(rename(rotated.c_str(), (rotated + ".1").c_str()), 0);  // create
  WriteWholeFile(rotated, "");
  ASSERT_EQ(chmod(rotated.c_str(), 0640), 0);
  // The path is what counts, not the file used before: a descriptor kept open across the rename
  // would put this line into TERNOX.LOG.1.
  LogEvent("after create");
  EXPECT_EQ(FileLines(rotated + ".1", true),
            (std::vector<std::string>{"after copytruncate"}));
  EXPECT_EQ(FileLines(rotated, true), (std::vector<std::string>{"after create"}));
}

}  // namespace
