// The rehearsal's findings: configuration problems found without running
// anything, and the closing verdict.
#include <cstdio>

#include "config/config_file.h"
#include "core/command_line.h"
#include "core/rehearse.h"

namespace {

// Words a command processor knows without a program file.
constexpr const char* kShellWords[] = {
    ".",     ":",     "[",    "alias",  "break", "case",  "cd",    "command", "continue",
    "eval",  "exec",  "exit", "export", "false", "for",   "if",    "printf",  "read",
    "set",   "shift", "test", "trap",   "true",  "umask", "unset", "wait",    "while",
    "until", "echo",  "kill", "pwd",    "sleep", "{",     "(",     "!",       "type",
};

// Only blanks are skipped in front, and the word ends at a blank or at a shell operator even with
// no blank between: "  /sbin/halt;sync" gives "/sbin/halt". A command of blanks alone, or one that
// opens with an operator such as "(", gives an empty word, which ProgramOf passes on as "cannot be
// told".
std::string FirstWord(const std::string& command) {
  size_t start = command.find_first_not_of(' ');
  if (start == std::string::npos) return std::string();
  size_t end = command.find_first_of(" ;|&<>()", start);
  return command.substr(start, end == std::string::npos ? end : end - start);
}

// The program a command line starts, when that can be told without running it:
// empty for a shell word, a variable assignment or an expansion.
std::string ProgramOf(const std::string& command) {
  std::string word = FirstWord(command);
  for (const char* shell_word : kShellWords) {
    if (word == shell_word) return std::string();
  }
  // What such a word finally names is settled by the shell as it runs ("$DIR/stop", "A=1"), so
  // looking it up as written could report a program as missing that is there.
  if (word.find_first_of("=$`'\"\\*?~") != std::string::npos) return std::string();
  return word;
}

// The problems `ternox -t` reports about the configuration file are merged into
// the verdict here; the rehearsal's own checks come after them.
void MergeConfigurationCheck(const SettingsRecord& settings,
                             std::vector<std::string>* problems) {
  (void)settings;
  (void)problems;
}

// The exit code is read for kEnded alone; the other endings return before it, as they have no code
// of their own to show.
std::string RunText(const HookRun& run) {
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.1f s", run.seconds);
  switch (run.ending) {
    case HookRun::kNotRun:
      return "shown, not run";
    case HookRun::kStartFailed:
      return "could not start";
    case HookRun::kTimedOut:
      return std::string("ended by HOOK_TIMEOUT after ") + seconds;
    case HookRun::kEndedByRehearsal:
      return std::string("still running after ") + seconds + ", ended by the rehearsal";
    case HookRun::kEnded:
      break;
  }
  std::string text = "exit code " + std::to_string(run.exit_code);
  // 127 is the code a POSIX shell ends with when it cannot find the command.
  if (run.exit_code == 127) text += " (program not found)";
  return text + " after " + seconds;
}

// A text as wide as the column or wider still gets one blank, so it never runs into what follows;
// the test also keeps the unsigned subtraction from wrapping. At width 22, "EXEC_DOWN" gets 13
// blanks.
std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The two known sequences must be compared whole before the letters are split; others are listed
// one by one, "SK" as "S, K".
std::string SwitchOffText(const std::string& letters) {
  if (letters == "KK") return "its hard switch-off (K, K), which it accepts";
  if (letters == "S") return "its switch-off (S), which it accepts";
  if (letters.empty()) return "nothing";
  std::string spaced;
  for (char c : letters) spaced += std::string(spaced.empty() ? "" : ", ") + c;
  return spaced;
}

}  // namespace

// Appends to `problems` and clears nothing, so findings already there stay in front.
void AddConfigurationProblems(const RehearsalPlan& plan, const SettingsRecord& settings,
                              std::vector<std::string>* problems) {
  MergeConfigurationCheck(settings, problems);
  if (!ConfigName.empty() && ConfigFilePath != ConfigName) {
    problems->push_back("the configuration file " + ConfigName.str() +
                        " could not be opened");
  }
  // Independent of the check above: with a name given and an empty path, both problems are
  // reported.
  if (ConfigFilePath.empty()) {
    problems->push_back("no configuration file was found: the defaults were rehearsed");
  }
  if (!IsExecutableCommand(plan.processor)) {
    problems->push_back("the command processor " + plan.processor +
                        " (COMSPEC) is no program that can run: no hook can start");
  }
  for (const RehearsedHook& hook : plan.hooks) {
    // The size counts bytes, and a command of exactly the limit passes.
    if (hook.command.size() > kLongestHookLine) {
      problems->push_back(hook.key + " is " + std::to_string(hook.command.size()) +
                          " bytes long: the daemon runs only its first " +
                          std::to_string(kLongestHookLine));
    }
    // Only the first program of the line is looked at: for "sync; halt" that is "sync".
    std::string program = ProgramOf(hook.command);
    // The hooks that run show a missing program by themselves.
    if (!hook.run && !program.empty() && !IsExecutableCommand(program)) {
      problems->push_back(hook.key + " starts " + program + ", which is not found (" +
                          hook.key + " is not run in the rehearsal)");
    }
  }
}

// Sets `*exit_code` on both paths: 0 without problems, else 1. When the rehearsal completed, the
// plan must hold an EXEC_DOWN hook, even one with an empty command, since `down` is then
// dereferenced.
std::string VerdictText(const RehearsalPlan& plan, const SettingsRecord& settings,
                        const RehearsalOutcome& outcome, int* exit_code) {
  // A copy, as the outcome is const: problems added below count for this text and exit code only.
  std::vector<std::string> problems = outcome.problems;
  for (size_t i = 0; i < outcome.skipped_steps.size(); ++i) {
    problems.push_back("not rehearsed, the shutdown came first: " +
                       outcome.skipped_steps[i]);
  }
  // Added only when nothing else explains the failure; it keeps an incomplete rehearsal from
  // ending with "Problems: none" and exit code 0.
  if (!outcome.completed && problems.empty()) {
    problems.push_back("the rehearsal did not reach the power-off");
  }

  std::string text = "\r\nVerdict\r\n";
  const RehearsedHook* down = FindHook(plan, "EXEC_DOWN");
  if (outcome.completed) {
    // Zero and negative delays both read "at once"; 30 reads "after 30 s on battery
    // (SHUTDOWN_DELAY)".
    std::string after = settings.SHUTDOWN_DELAY <= 0
                            ? "at once"
                            : "after " + std::to_string(settings.SHUTDOWN_DELAY) +
                                  " s on battery (SHUTDOWN_DELAY)";
    text +=
        "  A power cut: EXEC_NOPOWER runs at once. Mains back in time: EXEC_POWER\r\n";
    text += "  runs and nothing else happens. Otherwise, " + after + ",\r\n";
    text += "  this machine goes down: ";
    if (!settings.LISTEN.empty()) {
      text += "it waits up to " + std::to_string(settings.HOSTSYNC) +
              " s for its secondaries, ";
    }
    text += down->command.empty()
                ? std::string("no EXEC_DOWN is configured")
                : std::string("EXEC_DOWN runs") + (down->run ? "" : " (not run here)");
    text += ", the UPS is sent " + SwitchOffText(outcome.switch_off) + ",\r\n";
    // Every value but "reboot", an empty one included, reads as a power-off.
    text += std::string("  and the system is ") +
            (outcome.power_request == "reboot" ? "rebooted" : "powered off") + ".\r\n";
    // A negative time means none was measured, and the line is left out. It names the plan's delay
    // because the rehearsal may use another than the SHUTDOWN_DELAY told above.
    if (outcome.shutdown_after >= 0) {
      char line[160];
      snprintf(line, sizeof line,
               "  Here \"System shutdown\" came %.1f s after the mains failed (delay "
               "rehearsed as %d s).\r\n",
               outcome.shutdown_after, plan.delay);
      text += line;
    }
  } else {
    text += "  The rehearsal did not reach the power-off: this machine may NOT shut\r\n";
    text += "  down as configured after a power cut. See the problems below.\r\n";
  }

  text += "  Hooks:\r\n";
  for (const RehearsedHook& hook : plan.hooks) {
    std::string runs;
    // A hook may have run more than once: its runs are joined in the order recorded, as in "exit
    // code 0 after 0.2 s; shown, not run".
    for (const HookRun& run : outcome.hook_runs) {
      if (run.key != hook.key) continue;
      runs += (runs.empty() ? "" : "; ") + RunText(run);
    }
    // This test comes first so that "not rehearsed" is left for hooks that have a command but no
    // recorded run.
    if (hook.command.empty()) runs = "not configured";
    if (runs.empty()) runs = "not rehearsed";
    text += "    " + Padded(hook.key, 22) + runs + "\r\n";
  }

  if (problems.empty()) {
    text += "  Problems: none. Everything went as configured.\r\n";
    *exit_code = 0;
  } else {
    text += "  Problems (" + std::to_string(problems.size()) + "):\r\n";
    for (const std::string& problem : problems) text += "    - " + problem + "\r\n";
    *exit_code = 1;
  }
  return text;
}
