/*
 * Runs real shell commands through RunHook and judges it by what is left behind: log lines, files
 * the commands write, elapsed time and the state of leftover processes. The fixture points the log
 * into a temporary directory, and a test reads it back once RunHook has returned. One test goes
 * below RunHook and calls RunProgramWithTimeLimit directly, to see the moment the limit is
 * reached. The environment, Settings and signal dispositions belong to the whole process, so a
 * test sets them before the call that depends on them.
 */
#include "log/hooks.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "gtest/gtest.h"
#include "log/event_log.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// True when `pid` has ended (a zombie nobody collected yet counts as ended).
bool Ended(pid_t pid) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, as in "123 (sleep) Z 1". The name may itself
  // contain parentheses, so the last one is searched for, and the letter is two characters on. No
  // parenthesis at all means there was no stat to read: the process is gone.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

class HooksTest : public testing::Test {
 protected:
  void SetUp() override {
    UseTestSettings(dir_.File("TERNOX.LOG"));
    // Some tests leave COMSPEC set when they end, and it chooses the program that runs the hooks.
    unsetenv("COMSPEC");
  }
  std::vector<std::string> LogTexts() { return FileLines(dir_.File("TERNOX.LOG"), true); }
  ScopedTempDir dir_;
};

// An empty command and exit code 0 log nothing, so the log file is not even created. Death by a
// signal is reported as 128 plus its number: SIGKILL is 9, hence 137.
TEST_F(HooksTest, ResultCodesAndTheirLines) {
  RunHook("");
  RunHook("exit 0");
  EXPECT_FALSE(FileExists(dir_.File("TERNOX.LOG")));
  RunHook("exit 3");
  RunHook("kill -KILL $$");
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Exec exit 3 rc = 3",
                                                  "Exec kill -KILL $$ rc = 137"}));
}

TEST_F(HooksTest, WaitsForTheCommandAndKeepsItsCase) {
  std::string out = dir_.File("Out.txt");
  // The sleep makes a RunHook that returned early find no output yet.
  RunHook(ByteString("sleep 0.2; echo Done > " + out));
  EXPECT_EQ(ReadWholeFile(out), "Done\n");
}

TEST_F(HooksTest, MissingCommandProcessorIsAnExecError) {
  setenv("COMSPEC", "/nonexistent/shell", 1);
  RunHook("echo hi");
  // Error 2 is ENOENT from starting the shell, not an exit code, and the line quotes the hook's
  // command rather than the shell's path.
  EXPECT_EQ(LogTexts(), std::vector<std::string>{"Exec error 2 while executing echo hi"});
}

TEST_F(HooksTest, ComspecIsFoundInAnyCaseButNotByPrefix) {
  WriteWholeFile(dir_.File("shell"),
                 "#!/bin/sh\necho \"$@\" > " + dir_.File("seen") + "\n");
  chmod(dir_.File("shell").c_str(), 0755);
  // A decoy: a lookup that compared only the first seven characters could pick this one.
  setenv("COMSPECX", "/nonexistent", 1);
  setenv("comspec", dir_.File("shell").c_str(), 1);
  EXPECT_EQ(GetEnvValue("COMSPEC"), dir_.File("shell"));
  RunHook("some command");
  // The shell gets two arguments, "-c" and the whole command unsplit; echo joins them with a
  // space.
  EXPECT_EQ(ReadWholeFile(dir_.File("seen")), "-c some command\n");
  unsetenv("comspec");
  EXPECT_EQ(GetEnvValue("COMSPEC"), "");
  unsetenv("COMSPECX");
  setenv("COMSPEC", "", 1);
  RunHook("exit 4");  // empty COMSPEC: /bin/sh
  EXPECT_EQ(LogTexts(), std::vector<std::string>{"Exec exit 4 rc = 4"});
}

TEST_F(HooksTest, LongValuesAreCut) {
  setenv("TERNOX_LONG_VALUE", std::string(300, 'v').c_str(), 1);
  EXPECT_EQ(GetEnvValue("ternox_long_value").view(), std::string(255, 'v'));

  // A 255-byte command line reaches the command processor as its first 252 bytes.
  std::string out = dir_.File("len");
  // The line is padded with x to exactly 255 bytes. That needs a prefix, and so a temporary path,
  // short enough for the subtraction not to wrap.
  std::string prefix = "printf %s \"$0\" > " + out + " #";
  std::string line = prefix + std::string(255 - prefix.size(), 'x');
  ASSERT_EQ(line.size(), 255u);
  // $2 is the command after "-c", written without a newline so that the file holds exactly the
  // bytes that arrived.
  WriteWholeFile(dir_.File("shell"), "#!/bin/sh\nprintf %s \"$2\" > " + out + "\n");
  chmod(dir_.File("shell").c_str(), 0755);
  setenv("COMSPEC", dir_.File("shell").c_str(), 1);
  RunHook(ByteString(line));
  EXPECT_EQ(ReadWholeFile(out), line.substr(0, 252));
}

TEST_F(HooksTest, ChildGetsEnvironmentAndDefaultSignals) {
  setenv("TERNOX_HOOK_VALUE", "passed on", 1);
  // An ignored signal stays ignored across exec, so the hook would inherit this unless it is reset
  // for the child.
  IgnoreBrokenPipes();
  std::string out = dir_.File("out");
  RunHook(ByteString("echo \"$TERNOX_HOOK_VALUE\" > " + out +
                     "; grep SigIgn /proc/self/status >> " + out));
  std::string text = ReadWholeFile(out);
  EXPECT_EQ(text.substr(0, 10), "passed on\n");
  size_t at = text.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << text;
  // The mask is 16 hexadecimal digits after the 8 characters of "SigIgn:\t", with signal n at bit
  // n - 1: SIGPIPE, 13, is 0x1000.
  unsigned long long ignored = std::stoull(text.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
}

// The bounds tell the ways to end apart. SIGTERM at 1 s gives 128 + 15 = 143; if it is ignored,
// SIGKILL follows at 1 + 5 = 6 s with 137. Limit 0 means no limit, so the 1.5 s sleep finishes,
// and a hook that ends by itself returns before its limit.
TEST_F(HooksTest, HookTimeLimit) {
  static const struct {
    int32_t limit;
    const char* command;
    std::vector<std::string> lines;
    int64_t least_ms, most_ms;
  } kCases[] = {
      {1,
       "sleep 30",
       {"Exec sleep 30 timed out after 1 s", "Exec sleep 30 rc = 143"},
       1000,
       3000},
      // SIGTERM ignored: SIGKILL 5 s later.
      {1,
       "trap '' TERM; sleep 30",
       {"Exec trap '' TERM; sleep 30 timed out after 1 s",
        "Exec trap '' TERM; sleep 30 rc = 137"},
       6000,
       8500},
      {0, "sleep 1.5; exit 4", {"Exec sleep 1.5; exit 4 rc = 4"}, 1500, 4000},
      {1, "exit 5", {"Exec exit 5 rc = 5"}, 0, 900},
  };
  for (const auto& c : kCases) {
    // Each case compares the whole log, so lines of the case before must go.
    unlink(dir_.File("TERNOX.LOG").c_str());
    Settings.HOOK_TIMEOUT = c.limit;
    auto start = std::chrono::steady_clock::now();
    RunHook(c.command);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    EXPECT_EQ(LogTexts(), c.lines) << c.command;
    EXPECT_GE(took, c.least_ms) << c.command;
    EXPECT_LE(took, c.most_ms) << c.command;
  }
}

// The time limit is measured on the clock's full precision: it never ends even a
// fraction of a millisecond early, however the wait is cut into whole milliseconds.
TEST(TimeLimitTest, NeverEndsBeforeTheLimit) {
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    // Stays zero if the callback is never called, which then fails the check of at least one
    // second.
    std::chrono::steady_clock::duration at_limit{};
    int exit_code = 0;
    bool timed_out = false;
    ASSERT_EQ(RunProgramWithTimeLimit(
                  "/bin/sh", {"-c", "exec sleep 30"}, 1,
                  [&] { at_limit = std::chrono::steady_clock::now() - start; },
                  &exit_code, &timed_out),
              0);
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(exit_code, 128 + SIGTERM);
    EXPECT_GE(at_limit, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::microseconds>(at_limit).count()
        << " us";
  }
}

TEST_F(HooksTest, TimedOutHookIsEndedWithItsWholeGroupAndLeftoversAreNotWaitedFor) {
  Settings.HOOK_TIMEOUT = 1;
  std::string pid_file = dir_.File("pid");
  // A child of the hook that ignores SIGTERM goes with its group.
  auto start = std::chrono::steady_clock::now();
  // SIGTERM ends the shell and its foreground sleep, but not the subshell's child. RunHook must
  // return without sitting out the 5 s grace for that child, which still has to be gone soon
  // after.
  RunHook(
      ByteString("(trap '' TERM; exec sleep 30) & echo $! > " + pid_file + "; sleep 30"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  pid_t child = std::stoi(ReadWholeFile(pid_file));
  EXPECT_TRUE(WaitUntil([&] { return Ended(child); }, std::chrono::seconds(3)));

  // A hook that ends at once while its background child runs on returns at once.
  start = std::chrono::steady_clock::now();
  RunHook(ByteString("sleep 30 & echo $! > " + pid_file));
  // 900 ms is below the 1 s limit, so a return caused by the time-out would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  child = std::stoi(ReadWholeFile(pid_file));
  EXPECT_FALSE(Ended(child));  // still running, and never waited for
  // The child outlives RunHook, so the test has to end it.
  kill(child, SIGKILL);
}

TEST_F(HooksTest, ChildReadingStandardInputDoesNotHang) {
  // A hook that waited for input would be ended by the time-out, and logged.
  Settings.HOOK_TIMEOUT = 5;
  auto start = std::chrono::steady_clock::now();
  RunHook("cat > /dev/null");  // standard input of the test is /dev/null or a file
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(LogTexts(), std::vector<std::string>{});  // cat met the end of its input
}

}  // namespace
