// The rehearsal of a power failure (`ternox -rehearse [config_name]`): the real
// daemon on the administrator's configuration, against a simulated UPS, with a
// private directory for its port, log, runtime files and power-off recorder.
#ifndef TERNOX_REHEARSE_REHEARSE_H_
#define TERNOX_REHEARSE_REHEARSE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/settings.h"
#include "platform/platform.h"

// A longer shutdown delay is rehearsed as this many seconds.
constexpr int32_t kRehearsalLongestDelay = 10;
// The rehearsal waits at most this many seconds for a hook to end; the rehearsed
// daemon keeps the configured HOOK_TIMEOUT, by which hooks are judged.
constexpr int32_t kRehearsalLongestHookTime = 5;
// Set to 1, EXEC_DOWN is run in the rehearsal too, not only shown.
constexpr char kRunExecDownVariable[] = "TERNOX_REHEARSE_EXEC_DOWN";
// Set to 1, the private directory is kept for inspection.
constexpr char kKeepDirectoryVariable[] = "TERNOX_REHEARSE_KEEP";

// One hook as the rehearsal runs it: through a wrapper script that runs the
// configured command line the way the daemon would, and records its start (with
// the hook's process id) and its end (with its exit code).
struct RehearsedHook {
  std::string key;      // "EXEC_NOPOWER"
  std::string command;  // as configured; empty: no hook
  bool run = true;      // false: shown, not run (EXEC_DOWN unless asked for)
  std::string script;   // the wrapper script
  std::string record;   // what the wrapper records
  std::string line;     // the command line in the private configuration
  // A shutdown program it names by its full path ("/sbin/shutdown"): no stand-in
  // can take its place, so the hook is not run.
  std::string refused;
};

struct RehearsalPlan {
  std::string directory;  // private; everything below lives in it
  std::string port;       // the simulator's link to its pseudo terminal
  std::string config;
  std::string log;
  std::string transcript;  // every byte the simulated UPS receives
  std::string output;      // the daemon's standard output and error (hook output)
  std::string power_record;
  std::string runtime_directory;
  int32_t delay = 0;  // the shutdown delay rehearsed
  bool delay_cut = false;
  int32_t hook_timeout = 0;    // HOOK_TIMEOUT of the rehearsed daemon: as configured
  int32_t hook_wait = 0;       // seconds the rehearsal waits for a hook to end
  bool hook_wait_cut = false;  // shorter than HOOK_TIMEOUT (or than no limit)
  // Stand-ins for the programs that shut the machine down, first in the hooks' PATH.
  std::string recorders;
  // Where they record a call made by a process that lost its hook's mark.
  std::string stray_calls;
  std::string processor;             // what the daemon runs hook lines with
  std::vector<RehearsedHook> hooks;  // EXEC_DOWN, EXEC_NOPOWER, EXEC_POWER,
                                     // EXEC_CONNECTION_LOST, EXEC_CONNECTION_OK
};

// The plan for `settings` in `directory`. `processor` is COMSPEC or /bin/sh.
RehearsalPlan PlanRehearsal(const SettingsRecord& settings, const std::string& directory,
                            bool run_exec_down, const std::string& processor);
const RehearsedHook* FindHook(const RehearsalPlan& plan, const std::string& key);
// The private configuration file the rehearsed daemon reads.
std::string PrivateConfigText(const RehearsalPlan& plan, const SettingsRecord& settings);
// The wrapper script of one hook, with the recorders first in its PATH.
std::string HookScriptText(const RehearsedHook& hook, const std::string& processor,
                           const std::string& recorders);
// The programs that shut the machine down, which hooks find as recorders in a
// rehearsal: shutdown, poweroff, halt, reboot, telinit, init and systemctl.
const std::vector<std::string>& ShutdownPrograms();
// The recorder that stands in for `program`: it records the call ("call PROGRAM
// ARGS") in the hook's record and does nothing else. systemctl's records the
// commands poweroff, halt, reboot, kexec and soft-reboot, and the units behind
// them (poweroff.target ...), and passes every other command to the real systemctl.
std::string RecorderText(const std::string& program, const RehearsalPlan& plan);
// True for a recorded call ("shutdown -c") that cancels a pending shutdown: it
// would not take the machine down.
bool CancelsShutdown(const std::string& call);
// The first word of `command_line` that names a shutdown program by a path
// ("/sbin/shutdown"); empty when there is none.
std::string ShutdownProgramNamedByPath(const std::string& command_line);
// The environment entry every process of one hook inherits, "NAME=value": it finds
// them wherever they moved (a program that makes a process group of its own leaves
// the daemon's time limit behind, and its parent may be gone).
std::string HookMarkerEntry(const RehearsedHook& hook);
// `environment` with the runtime directory and both power commands made private.
std::vector<std::string> RehearsalEnvironment(const RehearsalPlan& plan,
                                              const char* const* environment);
// The command the daemon would run for "poweroff" or "reboot" with this
// environment, were it not rehearsing.
std::string RealPowerCommand(const std::string& request);
// `text` between single quotes for /bin/sh.
std::string ShellQuoted(const std::string& text);
// True when a path can stand in a configuration value and a shell line unquoted.
bool IsPlainPath(const std::string& path);

// What the rehearsal saw of one hook run.
struct HookRun {
  std::string key;
  enum Ending { kEnded, kNotRun, kStartFailed, kTimedOut, kEndedByRehearsal } ending;
  int exit_code = 0;
  double seconds = 0;
  bool waiting_cut = false;  // kEndedByRehearsal before HOOK_TIMEOUT: not judged
};

struct RehearsalOutcome {
  std::vector<std::string> problems;
  std::vector<HookRun> hook_runs;
  std::vector<std::string> skipped_steps;  // the shutdown came first
  std::vector<std::string> skipped_hooks;  // the hooks those steps would run
  bool completed = false;                  // the timeline reached the power-off
  bool interrupted = false;
  std::string switch_off;      // the command letters sent after "System shutdown"
  std::string power_request;   // "poweroff" or "reboot", from the recorder
  double shutdown_after = -1;  // seconds from the mains failure to "System shutdown"
};

// The live part: drives the simulator through the steps while following the log.
void RunTimeline(const RehearsalPlan& plan, const SettingsRecord& settings,
                 HelperProcess* ups, HelperProcess* daemon, RehearsalOutcome* outcome);
// Kills hook processes the rehearsal saw start and not end.
void EndLeftoverHooks(const RehearsalPlan& plan);

// Problems found without running anything: those of the configuration check of
// `loaded` (as `-t` gives them, the port left out), and the rehearsal's own.
void AddConfigurationProblems(const RehearsalPlan& plan, const LoadedConfig& loaded,
                              std::vector<std::string>* problems);
// The closing summary; `*exit_code` 0 when all went as configured, else 1.
std::string VerdictText(const RehearsalPlan& plan, const SettingsRecord& settings,
                        const RehearsalOutcome& outcome, int* exit_code);

// What the instance probe found before the rehearsal began.
struct FoundDaemon {
  bool running = false;  // a daemon of this configuration runs
  bool link_up = false;  // and its UPS answers
};

// `ternox -rehearse`: loads the settings of `config_name` as the daemon does,
// rehearses, prints the verdict and ends the process with 0 (all went as
// configured) or 1.
[[noreturn]] void Rehearse(const ByteString& config_name, FoundDaemon found);

#endif  // TERNOX_REHEARSE_REHEARSE_H_
