// `ternox -rehearse`: settings as the daemon loads them, a private directory, the
// simulated UPS and the rehearsed daemon started in it, the timeline, the clean-up
// and the verdict.
#include "rehearse/rehearse.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/version.h"
#include "config/config_file.h"
#include "config/served_ups.h"
#include "log/console_copy.h"
#include "log/hooks.h"
#include "log/log_texts.h"

namespace {

constexpr char kSimulatorName[] = "ternox-upssim";
constexpr int64_t kSimulatorStartLimitMs = 5000;
constexpr size_t kLongestPrivateParent = 64;

void Say(const std::string& line) { WriteConsoleIgnoringErrors(line + "\r\n"); }

[[noreturn]] void GiveUp(const std::string& why) {
  Say("Cannot rehearse: " + why);
  ExitProcess(1);
}

// $TMPDIR when it can stand in a configuration value as it is, else /tmp.
std::string PrivateParent() {
  std::string parent = PlainEnvironmentValue("TMPDIR");
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (!IsPlainPath(parent) || parent.size() > kLongestPrivateParent) return "/tmp";
  return parent;
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  for (const char* const* entry = EnvironmentEntries(); *entry != nullptr; ++entry) {
    entries.push_back(*entry);
  }
  return entries;
}

// The files the rehearsed daemon reads: its configuration and the hook wrappers.
int WritePrivateFiles(const RehearsalPlan& plan, const SettingsRecord& settings) {
  int result = WritePrivateFile(plan.config, PrivateConfigText(plan, settings));
  for (const RehearsedHook& hook : plan.hooks) {
    if (result == 0 && !hook.script.empty()) {
      result = WritePrivateFile(hook.script,
                                HookScriptText(hook, plan.processor, plan.recorders));
    }
  }
  if (result == 0) result = MakePrivateSubdirectory(plan.recorders);
  for (const std::string& program : ShutdownPrograms()) {
    if (result == 0) {
      result = WritePrivateProgram(plan.recorders + "/" + program,
                                   RecorderText(program, plan));
    }
  }
  return result;
}

// The simulator beside this program, else the one in PATH.
bool LocateSimulator(HelperLaunch* launch) {
  std::string beside = ProgramDirectory().str() + kSimulatorName;
  if (IsExecutableCommand(beside)) {
    launch->program = beside;
  } else if (IsExecutableCommand(kSimulatorName)) {
    launch->program = kSimulatorName;
    launch->search_path = true;
  } else {
    return false;
  }
  return true;
}

// Starts the simulator on its private pseudo terminal; true once its link is there.
bool StartSimulatedUps(const RehearsalPlan& plan, HelperProcess* ups, std::string* why) {
  HelperLaunch launch;
  if (!LocateSimulator(&launch)) {
    *why = std::string(kSimulatorName) + " is neither beside this program nor in PATH";
    return false;
  }
  launch.arguments = {"--quiet", "--link", plan.port, "--transcript", plan.transcript};
  launch.environment = Environment();
  launch.pipe_input = true;
  launch.pipe_output = true;
  int started = StartHelperProcess(launch, ups);
  if (started != 0) {
    *why = "cannot start " + launch.program + ": " + ErrorInWordsText(started);
    return false;
  }
  // It prints its device once the link to it exists.
  std::string first_line;
  int64_t deadline = MonotonicMilliseconds() + kSimulatorStartLimitMs;
  while (first_line.find('\n') == std::string::npos) {
    char buffer[256];
    size_t count = 0;
    int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0 || ReadFromHelper(*ups, buffer, sizeof buffer, left, &count) != 0 ||
        count == 0) {
      *why = launch.program + " gave no pseudo terminal";
      return false;
    }
    first_line.append(buffer, count);
  }
  return PathExists(plan.port);
}

bool StartRehearsedDaemon(const RehearsalPlan& plan, HelperProcess* daemon,
                          std::string* why) {
  HelperLaunch launch;
  launch.program = ExecutablePath();
  launch.arguments = {plan.config};
  launch.environment = RehearsalEnvironment(plan, EnvironmentEntries());
  launch.output_file = plan.output;
  int started = launch.program.empty() ? ENOENT : StartHelperProcess(launch, daemon);
  if (started != 0) {
    *why = "cannot start the daemon: " + ErrorInWordsText(started);
    return false;
  }
  return true;
}

std::string Row(const std::string& name, const std::string& text) {
  std::string row = "  " + name;
  row.resize(std::max<size_t>(row.size() + 1, 19), ' ');
  return row + text;
}

void ShowPlan(const RehearsalPlan& plan, const SettingsRecord& settings, bool keep,
              FoundDaemon found) {
  Say("Rehearsal of a power failure: the real daemon on this configuration, against");
  Say("a simulated UPS, with private files. The running daemon, the configured port");
  Say("and log, and the power-off are never touched.");
  Say(Row("configuration", ConfigFilePath.empty() ? std::string("none found: defaults")
                                                  : ConfigFilePath.str()));
  if (found.running) {
    Say(Row("running daemon",
            std::string("found (UPS ") + (found.link_up ? "active" : "not connected") +
                "); it is left alone"));
  }
  std::string port = settings.PORT.str();
  Say(Row("PORT", port + ": not opened; a simulated UPS stands in for it"));
  if (IsServedUpsSetting(settings.PORT)) {
    Say(Row("", "(a served UPS: this secondary logs out after its power-off)"));
  }
  Say(Row("LOG_NAME",
          (settings.LOG_NAME.empty() ? std::string("(none)") : settings.LOG_NAME.str()) +
              ": not written; the rehearsal has its own log"));
  Say(Row("SHUTDOWN_DELAY",
          std::to_string(settings.SHUTDOWN_DELAY) + " s" +
              (plan.delay_cut ? ", rehearsed as " + std::to_string(plan.delay) + " s"
                              : std::string())));
  Say(Row("HOOK_TIMEOUT",
          (settings.HOOK_TIMEOUT == 0 ? std::string("0 (no limit)")
                                      : std::to_string(settings.HOOK_TIMEOUT) + " s") +
              (plan.hook_wait_cut
                   ? "; the rehearsal waits at most " + std::to_string(plan.hook_wait) +
                         " s for a hook, and ends one still running then"
                   : std::string())));
  Say(Row("HARD_SHUTDOWN", settings.HARD_SHUTDOWN ? "on" : "off"));
  const RehearsedHook* down = FindHook(plan, "EXEC_DOWN");
  if (!down->command.empty() && down->refused.empty()) {
    Say(Row("EXEC_DOWN",
            down->run ? std::string("run, as asked (") + kRunExecDownVariable + "=1)"
                      : std::string("shown, not run (") + kRunExecDownVariable +
                            "=1 runs it)"));
  }
  if (!settings.LISTEN.empty()) {
    std::string users = settings.USERS_FILE.empty()
                            ? "TERNOX.USERS beside the configuration file"
                            : settings.USERS_FILE.str();
    Say(Row("LISTEN", settings.LISTEN.str() + ": not served in the rehearsal"));
    Say(Row("", "at shutdown the daemon waits up to " +
                    std::to_string(settings.HOSTSYNC) +
                    " s (HOSTSYNC) for the logged-in"));
    Say(Row("", "secondaries: the accounts of role secondary in " + users));
  }
  Say(Row("power-off, reboot", "recorded, never run"));
  Say(Row("hooks", "run for real, with recorders first in their PATH for shutdown,"));
  Say(Row("", "poweroff, halt, reboot, telinit, init, and systemctl poweroff, halt,"));
  Say(Row("", "reboot, kexec: those calls are recorded, never made"));
  for (const RehearsedHook& hook : plan.hooks) {
    if (!hook.refused.empty()) {
      Say(Row(hook.key, "not run: it names " + hook.refused + " by its full path"));
    }
  }
  Say(Row("private files",
          plan.directory + (keep ? " (kept)" : " (removed at the end)")));
  Say("");
}

}  // namespace

void Rehearse(const ByteString& config_name, FoundDaemon found) {
  LoadedConfig loaded = LoadSettings(config_name, PassMessageToConsole);
  CatchStopSignals();
  WriteConsoleIgnoringErrors(kBanner);
  std::string directory;
  int made = MakePrivateDirectory(PrivateParent(), "ternox-rehearse-", &directory);
  if (made != 0) GiveUp("no private directory: " + ErrorInWordsText(made));
  bool keep = PlainEnvironmentValue(kKeepDirectoryVariable) == "1";
  bool run_exec_down = PlainEnvironmentValue(kRunExecDownVariable) == "1";
  ByteString processor = GetEnvValue("COMSPEC");
  if (processor.empty()) processor = "/bin/sh";
  RehearsalPlan plan = PlanRehearsal(Settings, directory, run_exec_down, processor.str());
  ShowPlan(plan, Settings, keep, found);

  RehearsalOutcome outcome;
  AddConfigurationProblems(plan, loaded, &outcome.problems);
  for (const std::string& problem : outcome.problems) Say("  PROBLEM: " + problem);
  HelperProcess ups, daemon;
  std::string why;
  int written = WritePrivateFiles(plan, Settings);
  if (written != 0) {
    outcome.problems.push_back("cannot write the private files: " +
                               ErrorInWordsText(written));
  } else if (!StartSimulatedUps(plan, &ups, &why) ||
             !StartRehearsedDaemon(plan, &daemon, &why)) {
    outcome.problems.push_back(why);
  } else {
    RunTimeline(plan, Settings, &ups, &daemon, &outcome);
  }
  EndLeftoverHooks(plan);
  EndHelperProcess(&daemon);
  EndHelperProcess(&ups);
  if (!keep) RemoveDirectoryTree(directory);

  int exit_code = 1;
  WriteConsoleIgnoringErrors(VerdictText(plan, Settings, outcome, &exit_code));
  ExitProcess(exit_code);
}
