// The rehearsal's findings: configuration problems found without running
// anything, and the closing verdict.
#include <cstdio>
#include <string>
#include <vector>

#include "check/config_check.h"
#include "config/config_file.h"
#include "config/served_ups.h"
#include "log/log_texts.h"
#include "rehearse/rehearse.h"
#include "ups/serial_port.h"

namespace {

// The problems `ternox -t` reports about the configuration are merged into the
// verdict here, in its words; the rehearsal's own checks come after them.
void MergeConfigurationCheck(const LoadedConfig& loaded,
                             std::vector<std::string>* problems) {
  // The port is left out: a rehearsal never opens the configured device.
  for (const ConfigProblem& problem :
       CheckConfiguration(loaded, CheckScope{.port = false})) {
    problems->push_back("configuration: " + ConfigProblemText(problem));
  }
}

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
      return std::string("still running after ") + seconds + ", ended by the rehearsal" +
             (run.waiting_cut ? " (not judged: the daemon would wait longer)" : "");
    case HookRun::kEnded:
      break;
  }
  std::string text = "exit code " + std::to_string(run.exit_code);
  if (run.exit_code == 127) text += " (program not found)";
  return text + " after " + seconds;
}

std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string SwitchOffText(const std::string& letters) {
  if (letters.empty()) return "nothing";
  std::string spaced;
  for (char c : letters) spaced += std::string(spaced.empty() ? "" : ", ") + c;
  if (letters == "KK") return spaced + " (hard switch-off)";
  if (letters == "S") return spaced + " (switch-off)";
  return spaced;
}

// Whether the daemon could open its serial device, judged without opening it (a
// rehearsal never touches the configured port): it must exist, be a terminal
// device, and be readable and writable by this user.
void CheckPortWithoutOpening(const SettingsRecord& settings,
                             std::vector<std::string>* problems) {
  if (ClassifyPort(settings.PORT) != PortKind::kSerialDevice) return;
  std::string device = PortDevicePath(settings.PORT).str();
  std::string named = "PORT " + settings.PORT.str() +
                      (device == settings.PORT.str() ? "" : " (" + device + ")");
  PathStatus status{};
  std::string reason;
  if (settings.PORT.empty()) {
    reason = "PORT is empty";
  } else if (int error = StatPath(device, &status)) {
    reason = named + ": " + DescribeError(error);
  } else if (!status.is_character_device) {
    reason = named + " is not a terminal (no serial device)";
  } else if (int denied = AccessPath(device, kMayRead | kMayWrite)) {
    reason = named + ": " + DescribeError(denied) + " for this user";
  } else {
    return;
  }
  problems->push_back("the daemon could not open its port (" + reason +
                      "): it would end at its start (exit code 254) and guard "
                      "nothing; the rest was rehearsed on the simulated UPS");
}

}  // namespace

void AddConfigurationProblems(const RehearsalPlan& plan, const LoadedConfig& loaded,
                              std::vector<std::string>* problems) {
  CheckPortWithoutOpening(loaded.settings, problems);
  MergeConfigurationCheck(loaded, problems);
  for (const RehearsedHook& hook : plan.hooks) {
    if (hook.refused.empty()) continue;
    problems->push_back(hook.key + " names " + hook.refused +
                        " by its full path: it would take this machine down, and no "
                        "recorder can stand in for it, so it was not run: " +
                        hook.command);
  }
  if (loaded.file.empty()) {
    problems->push_back("no configuration file was found: the defaults were rehearsed");
  }
}

namespace {

// What happens to the machine after a power cut, one row a stage.
std::string ConsequenceText(const RehearsalPlan& plan, const SettingsRecord& settings,
                            const RehearsalOutcome& outcome) {
  auto hook_runs = [&](const char* key) {
    const RehearsedHook* hook = FindHook(plan, key);
    return hook->command.empty() ? std::string("no hook")
                                 : std::string(key) + ": " + hook->command;
  };
  std::string delay = std::to_string(settings.SHUTDOWN_DELAY) + " s";
  std::string text = "  After a power cut this machine goes through:\r\n";
  text += "    " + Padded("at once", 20) + "\"" + kLogOnBattery + "\", " +
          hook_runs("EXEC_NOPOWER") + "\r\n";
  if (settings.SHUTDOWN_DELAY > 0) {
    text += "    " + Padded("back within " + delay, 20) + "\"Normal power restored\", " +
            hook_runs("EXEC_POWER") + "; no shutdown\r\n";
  }
  std::string when =
      settings.SHUTDOWN_DELAY > 0 ? "after " + delay : std::string("within a poll cycle");
  text += "    " + Padded(when, 20) + "\"" + kLogSystemShutdown + "\", then:\r\n";
  std::string indent = "    " + std::string(20, ' ') + "- ";
  if (!settings.LISTEN.empty()) {
    text += indent + "up to " + std::to_string(settings.HOSTSYNC) +
            " s waiting for logged-in secondaries\r\n";
  }
  const RehearsedHook* down = FindHook(plan, "EXEC_DOWN");
  text += indent +
          (down->command.empty()
               ? std::string("no EXEC_DOWN")
               : "EXEC_DOWN: " + down->command + (down->run ? "" : " (not run here)")) +
          "\r\n";
  bool secondary = IsServedUpsSetting(settings.PORT);
  if (!secondary) {
    text += indent + "the UPS is sent " + SwitchOffText(outcome.switch_off) + "\r\n";
  }
  bool reboot = outcome.power_request == "reboot";
  text += indent + (reboot ? "the system is rebooted: " : "the system is powered off: ") +
          RealPowerCommand(outcome.power_request) + "\r\n";
  if (secondary) {
    text += indent +
            "once that has worked, this secondary logs out from the primary (no UPS "
            "switch-off)\r\n";
  }
  if (outcome.shutdown_after >= 0) {
    char line[160];
    snprintf(line, sizeof line,
             "  In the rehearsal \"System shutdown\" came %.1f s after the mains failed"
             " (delay %d s).\r\n",
             outcome.shutdown_after, plan.delay);
    text += line;
  }
  return text;
}

std::string HooksText(const RehearsalPlan& plan, const RehearsalOutcome& outcome) {
  std::string text = "  Hooks:\r\n";
  for (const RehearsedHook& hook : plan.hooks) {
    std::string runs;
    for (const HookRun& run : outcome.hook_runs) {
      if (run.key != hook.key) continue;
      runs += (runs.empty() ? "" : "; ") + RunText(run);
    }
    if (hook.command.empty()) runs = "not configured";
    if (!hook.refused.empty()) runs = "not run: it names " + hook.refused;
    if (runs.empty()) runs = "not rehearsed";
    text += "    " + Padded(hook.key, 22) + runs + "\r\n";
  }
  return text;
}

}  // namespace

std::string VerdictText(const RehearsalPlan& plan, const SettingsRecord& settings,
                        const RehearsalOutcome& outcome, int* exit_code) {
  std::vector<std::string> problems = outcome.problems;
  std::string notes;
  if (!outcome.skipped_steps.empty()) {
    std::string steps, hooks;
    for (const std::string& step : outcome.skipped_steps) {
      steps += (steps.empty() ? "" : ", ") + step;
    }
    for (const std::string& key : outcome.skipped_hooks) {
      const RehearsedHook* hook = FindHook(plan, key);
      bool ran = false;
      for (const HookRun& run : outcome.hook_runs) ran = ran || run.key == key;
      if (hook == nullptr || hook->command.empty() || ran) continue;
      if (hooks.find(key) == std::string::npos) {
        hooks += (hooks.empty() ? "" : ", ") + key;
      }
    }
    std::string text = "the shutdown delay ran out first; not rehearsed: " + steps;
    if (hooks.empty()) {
      notes += "  Note: " + text + " (no untried hook).\r\n";
    } else {
      problems.push_back(text + "; so " + hooks + " went untried");
    }
  }
  if (!outcome.completed && problems.empty()) {
    problems.push_back("the rehearsal did not reach the power-off");
  }

  std::string text = "\r\nVerdict\r\n";
  if (outcome.completed) {
    text += ConsequenceText(plan, settings, outcome);
  } else {
    text += "  The rehearsal did not reach the power-off: this machine may NOT shut\r\n";
    text += "  down as configured after a power cut. See the problems below.\r\n";
  }
  text += HooksText(plan, outcome) + notes;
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
