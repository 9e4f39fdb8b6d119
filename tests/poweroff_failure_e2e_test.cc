// The power-off and reboot commands end to end: never through COMSPEC, and never
// failing in silence.
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

TEST_F(DaemonTest, PowerOffNeverGoesThroughComspec) {
  Configure("EXEC_DOWN =\n");
  // A program that succeeds without doing anything, a real shell and a missing file: the power-off
  // must be recorded the same way with each.
  for (const char* comspec : {"/bin/true", "bash", "/nonexistent/shell"}) {
    ChildOptions options = Options();
    options.environment["COMSPEC"] = comspec;
    ChildProcess client({TernoxBinary(), "-shutdown", Config()}, options);
    ASSERT_TRUE(WaitForRecord()) << comspec;
    EXPECT_EQ(RecordText(), "poweroff\n") << comspec;
    EXPECT_TRUE(client.Running()) << comspec;  // asleep until the power goes
    // Otherwise WaitForRecord in the next round would be content with this round's record.
    unlink(Record().c_str());
  }
}

TEST_F(DaemonTest, ClientGivesUpOnAFailedCommandWithExitCode1) {
  // `failure` is the part that both messages share: the log puts "ERROR: " before it and "!" after
  // it, standard error its own prefix and ending. 127 is the shell's exit code for a command it
  // can't find.
  static const struct {
    const char* word;
    const char* variable;
    const char* command;
    const char* failure;
  } kCases[] = {
      {"-shutdown", "TERNOX_POWEROFF_COMMAND", "exit 5",
       "Power-off command \"exit 5\" ended with rc = 5"},
      {"-shutdown", "TERNOX_POWEROFF_COMMAND", "no-such-poweroff-program now",
       "Power-off command \"no-such-poweroff-program now\" ended with rc = 127"},
      {"-reboot", "TERNOX_REBOOT_COMMAND", "false",
       "Reboot command \"false\" ended with rc = 1"},
  };
  Configure("EXEC_DOWN =\n");
  for (const auto& c : kCases) {
    // With a fresh log, the last entry checked below can't come from the case before.
    unlink(Log().c_str());
    ChildOptions options = Options();
    options.environment[c.variable] = c.command;
    options.stderr_path = dir_.File("stderr");
    unlink(options.stderr_path.c_str());
    EXPECT_EQ(RunToEnd({TernoxBinary(), c.word, Config()}, nullptr, options), 1)
        << c.command;
    EXPECT_EQ(LogTexts().back(), std::string("ERROR: ") + c.failure + "!");
    // The last line of standard error; the shell may have said why before it.
    std::string said = ReadWholeFile(options.stderr_path);
    std::string line =
        std::string("ternox: ") + c.failure + "; the system is not going down\n";
    // The size is checked first, because the subtraction is unsigned and would wrap around if
    // `said` were shorter than `line`.
    EXPECT_TRUE(said.size() >= line.size() &&
                said.compare(said.size() - line.size(), line.size(), line) == 0)
        << said;
  }
}

TEST_F(DaemonTest, DaemonTriesAFailedPowerOffAgainUntilItWorks) {
  Configure();
  // Each try adds a line to this file before counting: with 1 and 2 lines `test` fails with rc =
  // 1, with 3 it succeeds.
  std::string tries = dir_.File("tries");
  // Fails twice, then works.
  std::string command =
      "echo try >> " + tries + " && test $(wc -l < " + tries + ") -ge 3";
  ChildOptions options = Options();
  options.environment["TERNOX_POWEROFF_COMMAND"] = command;
  options.environment["TERNOX_POWEROFF_RETRY_SECONDS"] = "1";
  options.stdout_path = Console();
  // Started here by hand, since the daemon, not the client, runs the command again and so needs
  // these variables in its environment.
  daemons_.push_back(
      std::make_unique<ChildProcess>(Texts{TernoxBinary(), Config()}, options));
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  StartClient("-shutdown");
  ASSERT_TRUE(WaitUntil([&] { return FileLines(tries).size() == 3; }));
  std::string failure = "ERROR: Power-off command \"" + command +
                        "\" ended with rc = 1! Will try again in 1 s..";
  // Two failures for three tries: the one that works adds no entry.
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogAdminShutdown, failure, failure}));
  // Once it worked, nothing is tried again.
  EXPECT_FALSE(WaitUntil([&] { return FileLines(tries).size() > 3; },
                         std::chrono::milliseconds(2500)));
  // The 2500 ms just waited cover two retry periods of 1 s, so a further try would have shown; the
  // daemon itself runs on.
  EXPECT_TRUE(daemons_.front()->Running());
}

}  // namespace
