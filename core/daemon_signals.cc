// Reload and stop on signals, and the watchdog, between the monitor loop's cycles.
#include "core/daemon_signals.h"

#include <mutex>
#include <string>
#include <vector>

#include "config/config_check.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "core/control.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "platform/platform.h"
#include "ups/serial_port.h"

// Why the reloaded file is not to be used; empty when it may be.
static std::string RefusalReason(const ByteString& previous_file,
                                 const std::vector<ConfigProblem>& problems) {
  if (!previous_file.empty() && ConfigFilePath != previous_file) {
    return "the configuration file " + previous_file.str() + " cannot be read";
  }
  size_t in_file = 0;
  for (const ConfigProblem& problem : problems) in_file += problem.in_file ? 1 : 0;
  if (in_file == 0) return std::string();
  return std::to_string(in_file) + (in_file == 1 ? " problem" : " problems") +
         " in the file";
}

void ReloadSettings() {
  std::lock_guard<RecursiveMutex> hold(DaemonMutex);
  NotifyServiceReloading(true);
  SettingsRecord previous = Settings;
  ByteString previous_file = ConfigFilePath;
  KeepRunningWithoutConsole();  // The loader's messages must not end the daemon.
  LoadSettings();
  std::vector<ConfigProblem> problems = CheckConfiguration(false, false);
  std::string refusal = RefusalReason(previous_file, problems);
  int32_t port_error = 0;
  if (refusal.empty() && !(Settings.PORT == previous.PORT)) {
    port_error = SwitchUpsPort(Settings.PORT, previous.PORT);
    if (port_error != 0) refusal = "the new port cannot be opened";
  }
  ByteString port_failure = PortFailureText();
  ByteString port_reason = PortFailureReason(port_error);
  if (!refusal.empty()) {  // What follows goes to the old log.
    Settings = previous;
    ConfigFilePath = previous_file;
  }
  LogConfigProblems(problems);
  if (port_error != 0) {
    LogEvent(port_failure);
    LogEvent(port_reason);
  }
  if (!refusal.empty()) {
    LogEvent(ReloadRefusedText(refusal));
  } else if (ConfigFilePath.empty()) {
    LogEvent(kLogReloadedDefaults);
  } else {
    LogEvent(ReloadedText(ConfigFilePath.view()));
  }
  NotifyServiceReloading(false);
}

[[noreturn]] static void Stop(const char* signal_name) {
  DaemonMutex.lock();  // Never released: the process ends here.
  NotifyServiceStopping();
  LogEvent(StoppedText(signal_name));
  ExitProcess(0);
}

void EndOfCycle() {
  PetServiceWatchdog();
  const char* stop_signal = nullptr;
  int taken = TakeDaemonSignals(&stop_signal);
  if (taken & kSignalStop) Stop(stop_signal);
  if (taken & kSignalReload) {
    ReloadSettings();
    ReleaseReadOnlyPages();  // the configuration check ran once more
  }
}
