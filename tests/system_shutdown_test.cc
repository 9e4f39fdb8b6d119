/*
 * Runs the shutdown driver as a child process whose power-off and reboot commands are replaced by
 * harmless shell lines, and judges it by the record they write, the log and the screen. The driver
 * stays alive after its command, so the tests wait for a file or for screen text instead of an
 * exit. A pseudo terminal takes the place of the console where the notice matters. The cases of a
 * test share one directory, so a loop that judges by the record or the log removes it before the
 * next case.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "tests/test_support.h"

namespace {

// A pseudo terminal in raw mode: the bytes the program writes arrive unchanged.
class Terminal {
 public:
  Terminal() {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process. The
    // device end can be opened only after grantpt and unlockpt.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master_);
    unlockpt(master_);
    device_end_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw;
    tcgetattr(device_end_, &raw);
    // With the usual output processing a \n would arrive as \r\n, and the exact line ends expected
    // below would not match.
    cfmakeraw(&raw);
    tcsetattr(device_end_, TCSANOW, &raw);
  }
  ~Terminal() {
    close(device_end_);
    close(master_);
  }
  int device_end() const { return device_end_; }
  // Reads what arrived until `ending` was seen or the time is up.
  std::string ReadUntil(const std::string& ending,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The result of the wait is not used: after a timeout the caller gets the partial screen,
    // which its own comparison then shows.
    WaitUntil(
        [&] {
          pollfd fd{master_, POLLIN, 0};
          // A zero timeout takes what is there without blocking; WaitUntil does the repeating.
          while (poll(&fd, 1, 0) == 1) {
            char buffer[512];
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            screen_.append(buffer, static_cast<size_t>(n));
          }
          // Searches all that was gathered, so an ending split over two reads is still found. An
          // empty ending is found at once, which makes the call a single look at the terminal.
          return screen_.find(ending) != std::string::npos;
        },
        limit);
    return screen_;
  }

 private:
  int master_;
  // Held open until the destructor, because on Linux reading the master side fails once nobody has
  // the device end open.
  int device_end_;
  std::string screen_;
};

class SystemShutdownTest : public testing::Test {
 protected:
  // The power-off record starts with "poweroff" and goes on with the log as it stood at that
  // moment, so a test can tell what was logged before the command ran.
  ChildOptions Recorders(const std::string& reboot_command) {
    ChildOptions options;
    // The record appears whole, by a rename, once the power-off command has run.
    options.environment["TERNOX_POWEROFF_COMMAND"] = "{ echo poweroff; cat " + Log() +
                                                     "; } > " + Record() + ".new; mv " +
                                                     Record() + ".new " + Record();
    options.environment["TERNOX_REBOOT_COMMAND"] = reboot_command;
    return options;
  }
  std::string Log() { return dir_.File("TERNOX.LOG"); }
  std::string Record() { return dir_.File("record"); }
  std::string Driver() { return SHUTDOWN_DRIVER; }
  ScopedTempDir dir_;
};

TEST_F(SystemShutdownTest, NoticeOnATerminal) {
  for (const char* code : {"0", "2", "3"}) {
    Terminal terminal;
    ChildOptions options = Recorders("echo reboot >> " + Record());
    options.stdout_fd = terminal.device_end();
    ChildProcess child({Driver(), code, "on", Log()}, options);
    std::string screen = terminal.ReadUntil("Complete     \r\n");
    // \b is the backspace character itself here, not the word boundary of a regular expression.
    // "Complete" and its five spaces are 13 characters, as many as the backspaces go back.
    std::regex layout(
        "\x1b\\[H\x1b\\[2J(\r\n){11} {17}\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d "
        "Ternox Message\r\n"
        "\r\n {26}System Shutdown in progress\\.\\.\b{13}Complete {5}\r\n");
    EXPECT_TRUE(std::regex_match(screen, layout)) << code << ": " << screen;
    // Equality also rules out a line from the reboot recorder and any log text, which would both
    // follow the first line.
    EXPECT_EQ(ReadWholeFile(Record()), "poweroff\n") << code;
    EXPECT_TRUE(child.Running()) << code;  // it sleeps, it does not exit
    unlink(Record().c_str());
  }
}

TEST_F(SystemShutdownTest, NoNoticeOnAPipeOrWhenSwitchedOff) {
  {
    ChildProcess child({Driver(), "0", "on", Log()}, Recorders("true"));
    ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(Record()).empty(); }));
    EXPECT_TRUE(child.Running());
    // The child does not end by itself, so it is killed before its output is read to the end.
    child.KillGroup();
    EXPECT_EQ(child.ReadAllOutput(std::chrono::seconds(1)), "");
  }
  // A record left from the first run would satisfy the next wait at once.
  unlink(Record().c_str());
  Terminal terminal;
  ChildOptions options = Recorders("true");
  options.stdout_fd = terminal.device_end();
  ChildProcess child({Driver(), "3", "off", Log()}, options);
  ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(Record()).empty(); }));
  // The notice would have come before the power-off command.
  EXPECT_EQ(terminal.ReadUntil("", std::chrono::milliseconds(0)), "");
}

TEST_F(SystemShutdownTest, RebootRunsOnlyTheRebootCommand) {
  ChildProcess child({Driver(), "4", "off", Log()},
                     Recorders("echo reboot >> " + Record()));
  ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(Record()).empty(); }));
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(ReadWholeFile(Record()), "reboot\n");
  EXPECT_FALSE(FileExists(Log()));
}

TEST_F(SystemShutdownTest, RebootThatCannotBePreparedPowersOff) {
  // A path that does not exist, a name that is no program, and a blank command.
  for (const std::string& reboot :
       {dir_.File("no-such-program") + " -r", std::string("no-such-reboot-program now"),
        std::string("   ")}) {
    ChildProcess child({Driver(), "4", "off", Log()}, Recorders(reboot));
    ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(Record()).empty(); })) << reboot;
    // The power-off recorder saw the error line already in the log.
    std::string record = ReadWholeFile(Record());
    // "poweroff" and its newline are 9 characters; what follows is the copied log.
    EXPECT_EQ(record.substr(0, 9), "poweroff\n") << reboot;
    EXPECT_NE(record.find(" ERROR: Reboot failed! Will try to shutdown anyway..\r\n"),
              std::string::npos)
        << record;
    EXPECT_EQ(record.find("reboot\n"), std::string::npos);
    unlink(Record().c_str());
    unlink(Log().c_str());
  }
}

TEST_F(SystemShutdownTest, FileSystemsAreFlushedBeforeThePowerOffOrReboot) {
  std::string strace = FindProgram("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is missing (scripts/install-deps.sh)";
  // An installed strace may still be forbidden to trace, as in some containers, so a trial run
  // decides.
  if (RunToEnd({strace, "-o", "/dev/null", "true"}, nullptr) != 0) {
    GTEST_SKIP() << "strace cannot trace here (no ptrace)";
  }
  static const struct {
    const char* code;
    const char* command;  // what the started command line holds
  } kCases[] = {{"0", "echo poweroff"}, {"4", "echo reboot"}};
  for (const auto& c : kCases) {
    std::string trace = dir_.File(std::string("trace-") + c.code);
    // -f follows the processes the driver starts. -s 4096 is needed because strace cuts strings at
    // 32 characters by default, which could hide the command text searched for.
    ChildProcess child({strace, "-f", "-s", "4096", "-e", "trace=sync,execve", "-o",
                        trace, Driver(), c.code, "off", Log()},
                       Recorders("echo reboot >> " + Record()));
    // The driver's own execve line does not match, although its environment holds the command
    // text: strace prints the environment only as a number of variables.
    auto command_start = [&](const std::string& line) {
      return line.find("execve(") != std::string::npos &&
             line.find(c.command) != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil([&] {
      std::vector<std::string> so_far = FileLines(trace);
      return std::any_of(so_far.begin(), so_far.end(), command_start);
    })) << c.code
        << ": " << ReadWholeFile(trace);
    std::vector<std::string> traced = FileLines(trace);
    auto sync_call =
        std::find_if(traced.begin(), traced.end(), [](const std::string& line) {
          return line.find(" sync()") != std::string::npos;
        });
    // If sync is missing, sync_call is the end of the list and the comparison fails, since the
    // wait above has already found a command line.
    EXPECT_TRUE(sync_call < std::find_if(traced.begin(), traced.end(), command_start))
        << c.code << ": " << ReadWholeFile(trace);
  }
}

TEST_F(SystemShutdownTest, FailedCommandIsTriedAgainEvery30Seconds) {
  // Only values from 1 to 30 shorten the interval, for tests.
  for (const char* seconds : {"", "0", "31", "2x"}) {
    ChildOptions options;
    options.environment["TERNOX_POWEROFF_COMMAND"] = "exit 2";
    options.environment["TERNOX_POWEROFF_RETRY_SECONDS"] = seconds;
    ChildProcess child({Driver(), "0", "off", Log()}, options);
    ASSERT_TRUE(WaitUntil([&] { return FileExists(Log()); })) << seconds;
    EXPECT_EQ(FileLines(Log(), true),
              std::vector<std::string>{
                  "ERROR: Power-off command \"exit 2\" ended with rc = 2! Will try "
                  "again in 30 s.."})
        << seconds;
    EXPECT_TRUE(child.Running());
    unlink(Log().c_str());
  }
}

}  // namespace
