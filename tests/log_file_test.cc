// The log file when it cannot be written: one message on standard error when that
// begins and one when it ends, and anything but a regular file refused at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/settings.h"
#include "gtest/gtest.h"
#include "log/event_log.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// Standard error sent to a file for the life of the object.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) {
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 0);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
  SetClockForTesting([] { return LocalDateTime{2001, 3, 7, 9, 5, 3}; });
  WriteWholeFile(dir_.File("TERNOX.LOG"), "07/03/2001 09:05:02 cut sho");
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
      EXPECT_LE(read(reader, &byte, 1), 0);  // nothing was written into it
      close(reader);
    }
    Settings.LOG_NAME = dir_.File("TERNOX.LOG");
    CapturedStderr ignored(dir_.File("ignored"));
    LogEvent("back");
  }
}

}  // namespace
