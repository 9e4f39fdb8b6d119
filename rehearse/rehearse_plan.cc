// The rehearsal's plan: its private files, its configuration, the hook wrappers
// and the environment of the rehearsed daemon.
#include <algorithm>
#include <cstring>

#include "log/event_log.h"
#include "log/hooks.h"
#include "rehearse/rehearse.h"

// Turns the settings and one private directory into the values and texts a rehearsal runs on; the
// functions return them and write no file. PlanRehearsal comes first: it fixes the paths, limits
// and hooks from which the configuration, scripts and environment are then built. Each hook's
// record path ties the parts together: the wrapper writes start and end there, the recorders add
// calls, and the same path marks the hook's processes. The directory must pass IsPlainPath, since
// its paths go unquoted into configuration values and command lines.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool IsPlainPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-';
  });
}

static constexpr char kHookMarkerVariable[] = "TERNOX_REHEARSED_HOOK";

static RehearsedHook PlanHook(const char* key, const ByteString& command,
                              const std::string& directory, bool run) {
  RehearsedHook hook;
  hook.key = key;
  hook.command = command.str();
  hook.run = run;
  // Without a command the script, record and line stay empty, and the timeline tests for that to
  // pass over the hook.
  if (hook.command.empty()) return hook;
  hook.script = directory + "/" + key + ".sh";
  hook.record = directory + "/" + key + ".record";
  // The timeline searches the log for this exact text to recognise the hook and to put the
  // configured command back in its place.
  hook.line = "/bin/sh " + hook.script;
  hook.refused = ShutdownProgramNamedByPath(hook.command);
  // A refused hook is not run even when EXEC_DOWN was asked for.
  if (!hook.refused.empty()) hook.run = false;
  return hook;
}

const std::vector<std::string>& ShutdownPrograms() {
  static const std::vector<std::string> kPrograms = {
      "shutdown", "poweroff", "halt", "reboot", "telinit", "init", "systemctl"};
  return kPrograms;
}

// Only words with a slash count, because a bare name is looked up in PATH and finds the recorder.
// "sync; /sbin/shutdown -h now" yields "sync", an empty word and then "/sbin/shutdown", which is
// returned. The last component must match whole, so "/opt/halt.sh" does not.
std::string ShutdownProgramNamedByPath(const std::string& command_line) {
  // Words as the shell separates them; quotes do not join a path to its name.
  static constexpr char kSeparators[] = " \t\n;&|()<>`'\"";
  size_t start = 0;
  while (start < command_line.size()) {
    size_t end = command_line.find_first_of(kSeparators, start);
    if (end == std::string::npos) end = command_line.size();
    std::string word = command_line.substr(start, end - start);
    size_t slash = word.rfind('/');
    if (slash != std::string::npos) {
      std::string name = word.substr(slash + 1);
      for (const std::string& program : ShutdownPrograms()) {
        if (name == program) return word;
      }
    }
    start = end + 1;
  }
  return std::string();
}

bool CancelsShutdown(const std::string& call) {
  if (call.rfind("shutdown", 0) != 0) return false;
  // The added space lets an option at the very end match: "shutdown -c" leaves " -c ", while
  // "-cancel" is not taken for it.
  std::string words = call.substr(strlen("shutdown")) + " ";
  return words.find(" -c ") != std::string::npos;
}

// The fallback path goes through a shell variable because quotes inside "${NAME:-...}" would
// become part of the file name. With no arguments printf would still print one space, hence the
// test of $#.
std::string RecorderText(const std::string& program, const RehearsalPlan& plan) {
  // Into the record of the hook that called it (one line a call, whatever newlines
  // its arguments hold); a process that lost the hook's mark writes beside them.
  std::string note =
      "fallback=" + ShellQuoted(plan.stray_calls) + "\n" +
      "line=\n"
      "if [ $# -gt 0 ]; then line=$(printf ' %s' \"$@\" | tr '\\n' ' '); fi\n" +
      "printf 'call " + program + "%s\\n' \"$line\" >> \"${" + kHookMarkerVariable +
      ":-$fallback}\"\n";
  // The systemctl recorder looks at every word, so options before the command do not hide it. For
  // the rest it takes the recorders' directory out of PATH before exec; otherwise it would find
  // itself again without end.
  if (program != "systemctl") {
    return "#!/bin/sh\n# Stands in for " + program +
           " in a rehearsal: the call is recorded, never made.\n" + note + "exit 0\n";
  }
  // The commands, and the units they start, that take the machine down.
  return "#!/bin/sh\n"
         "# Stands in for systemctl in a rehearsal: what would take the machine down\n"
         "# is recorded, never made; every other command goes to the real systemctl.\n"
         "for word in \"$@\"; do\n"
         "  case $word in\n"
         "    poweroff|halt|reboot|kexec|soft-reboot|poweroff.target|halt.target|\\\n"
         "    reboot.target|kexec.target|soft-reboot.target|ctrl-alt-del.target)\n" +
         note +
         "      exit 0 ;;\n"
         "  esac\n"
         "done\n"
         "set -f\n"
         "rest=\n"
         "IFS=:\n"
         "for entry in $PATH; do\n"
         "  [ \"$entry\" = " +
         ShellQuoted(plan.recorders) +
         " ] || rest=${rest:+$rest:}$entry\n"
         "done\n"
         "unset IFS\n"
         "PATH=$rest\n"
         "export PATH\n"
         "exec systemctl \"$@\"\n";
}

RehearsalPlan PlanRehearsal(const SettingsRecord& settings, const std::string& directory,
                            bool run_exec_down, const std::string& processor) {
  RehearsalPlan plan;
  plan.directory = directory;
  plan.port = directory + "/ttyUPS";
  plan.config = directory + "/TERNOX.CFG";
  plan.log = directory + "/TERNOX.LOG";
  plan.transcript = directory + "/transcript";
  plan.output = directory + "/output";
  plan.power_record = directory + "/power";
  plan.runtime_directory = directory + "/run";
  // A delay of 25 becomes 10 and counts as cut; 10 or less, 0 and negatives included, stays as
  // configured.
  plan.delay = std::min(settings.SHUTDOWN_DELAY, kRehearsalLongestDelay);
  plan.delay_cut = settings.SHUTDOWN_DELAY > kRehearsalLongestDelay;
  // The daemon keeps its limit (0: none); the rehearsal may only wait less long.
  plan.hook_timeout = settings.HOOK_TIMEOUT;
  // HOOK_TIMEOUT 30 gives a wait of 5, cut; 5 gives 5, not cut; 0, meaning no limit, gives 5, cut.
  plan.hook_wait_cut =
      settings.HOOK_TIMEOUT <= 0 || settings.HOOK_TIMEOUT > kRehearsalLongestHookTime;
  plan.hook_wait = plan.hook_wait_cut ? kRehearsalLongestHookTime : settings.HOOK_TIMEOUT;
  plan.recorders = directory + "/recorders";
  plan.stray_calls = directory + "/calls";
  plan.processor = processor;
  plan.hooks = {
      PlanHook("EXEC_DOWN", settings.EXEC_DOWN, directory, run_exec_down),
      PlanHook("EXEC_NOPOWER", settings.EXEC_NOPOWER, directory, true),
      PlanHook("EXEC_POWER", settings.EXEC_POWER, directory, true),
      PlanHook("EXEC_CONNECTION_LOST", settings.EXEC_CONNECTION_LOST, directory, true),
      PlanHook("EXEC_CONNECTION_OK", settings.EXEC_CONNECTION_OK, directory, true),
  };
  return plan;
}

// The pointer leads into `plan.hooks` and holds only while that vector is unchanged. A hook
// without a command is found too, so callers check `command` as well.
const RehearsedHook* FindHook(const RehearsalPlan& plan, const std::string& key) {
  for (const RehearsedHook& hook : plan.hooks) {
    if (hook.key == key) return &hook;
  }
  return nullptr;
}

std::string PrivateConfigText(const RehearsalPlan& plan, const SettingsRecord& settings) {
  std::string text =
      "# The configuration of one rehearsal (ternox -rehearse), private to it.\n";
  text += "PORT = " + plan.port + "\n";
  text += "SHUTDOWN_DELAY = " + NumberText(plan.delay).str() + "\n";
  for (const RehearsedHook& hook : plan.hooks) {
    // This is the wrapper's line, not the configured command; it is empty for a hook that is not
    // configured.
    text += hook.key + " = " + hook.line + "\n";
  }
  text += "LOG_NAME = " + plan.log + "\n";
  text += "QUIET = on\n";
  text += "POPUP_MSG = off\n";
  text +=
      std::string("HARD_SHUTDOWN = ") + (settings.HARD_SHUTDOWN ? "on" : "off") + "\n";
  text += "HOOK_TIMEOUT = " + NumberText(plan.hook_timeout).str() + "\n";
  text += "LISTEN =\n";
  return text;
}

// The text must equal the variable the wrapper sets, or the hook's processes would not be found by
// it.
std::string HookMarkerEntry(const RehearsedHook& hook) {
  return std::string(kHookMarkerVariable) + "=" + hook.record;
}

// The mark is set for the hook's command alone. `rc` is taken right after `wait`, before echo
// replaces `$?`, and handed on by `exit`, so the daemon sees the hook's own result: a hook exiting
// with 3 records "end 3" and the wrapper exits with 3.
std::string HookScriptText(const RehearsedHook& hook, const std::string& processor,
                           const std::string& recorders) {
  std::string record = ShellQuoted(hook.record);
  // Even a hook not run records a start and an end, since the timeline counts these entries to
  // tell one run from the next.
  if (!hook.run) {
    return "# " + hook.key + " is shown, not run, in this rehearsal.\n" +
           "echo start 0 >> " + record + "\necho end 0 >> " + record + "\n";
  }
  // As the daemon runs it: the command processor with -c and the line cut at 252.
  std::string line = hook.command.substr(0, kLongestCommandLine);
  // In the background only to learn its process id (the daemon's standard input
  // is /dev/null either way); the shell's own word on a killed hook is not shown.
  return "# " + hook.key + " as configured, run as the daemon runs it, timed.\n" +
         "# Whatever would shut the machine down finds a recorder first.\n" +
         "PATH=" + ShellQuoted(recorders) + "${PATH:+:$PATH}\nexport PATH\n" +
         kHookMarkerVariable + "=" + ShellQuoted(hook.record) + " " +
         ShellQuoted(processor) + " -c " + ShellQuoted(line) + " &\n" +
         "echo start $! >> " + record + "\n" + "wait $! 2>/dev/null\n" + "rc=$?\n" +
         "echo end $rc >> " + record + "\n" + "exit $rc\n";
}

// This reads the process's own environment, not the rehearsed daemon's, where both commands are
// recorders. Any request but "reboot" gets the power-off command, and an empty variable counts as
// unset.
std::string RealPowerCommand(const std::string& request) {
  bool reboot = request == "reboot";
  std::string command =
      PlainEnvironmentValue(reboot ? "TERNOX_REBOOT_COMMAND" : "TERNOX_POWEROFF_COMMAND");
  if (!command.empty()) return command;
  return reboot ? "/sbin/shutdown -r now" : "/sbin/shutdown -h now";
}

// The "=" belongs to each name compared, so a variable whose name merely begins the same way is
// kept.
static bool IsReplacedVariable(const char* entry) {
  for (const char* name :
       {"TERNOX_RUNTIME_DIR=", "TERNOX_POWEROFF_COMMAND=", "TERNOX_REBOOT_COMMAND="}) {
    if (strncmp(entry, name, strlen(name)) == 0) return true;
  }
  return false;
}

std::vector<std::string> RehearsalEnvironment(const RehearsalPlan& plan,
                                              const char* const* environment) {
  std::vector<std::string> entries;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    // Inherited entries of the three variables are dropped before the private ones are added, so
    // no name appears twice.
    if (!IsReplacedVariable(*entry)) entries.push_back(*entry);
  }
  // Always the recorders, whatever this process was given.
  entries.push_back("TERNOX_RUNTIME_DIR=" + plan.runtime_directory);
  // The file does not exist until the daemon runs one of these commands; the timeline takes its
  // appearance as the request and its first line as the kind.
  entries.push_back("TERNOX_POWEROFF_COMMAND=echo poweroff >> " + plan.power_record);
  entries.push_back("TERNOX_REBOOT_COMMAND=echo reboot >> " + plan.power_record);
  return entries;
}
