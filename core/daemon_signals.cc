// Reload and stop on signals, and the watchdog, between the monitor loop's cycles.
#include "core/daemon_signals.h"

#include <mutex>
#include <string>
#include <vector>

#include "check/config_check.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "core/command_line.h"
#include "core/control.h"
#include "core/network_service.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "platform/platform.h"
#include "ups/ups_line.h"

// Why the reloaded file is not to be used; empty when it may be.
static std::string RefusalReason(const LoadedConfig& next,
                                 const std::vector<ConfigProblem>& problems) {
  if (!ConfigFilePath.empty() && next.file != ConfigFilePath) {
    return "the configuration file " + ConfigFilePath.str() + " cannot be read";
  }
  size_t in_file = 0;
  for (const ConfigProblem& problem : problems) in_file += problem.in_file ? 1 : 0;
  if (in_file == 0) return std::string();
  return std::to_string(in_file) + (in_file == 1 ? " problem" : " problems") +
         " in the file";
}

void ReloadSettings() {
  NotifyServiceReloading(true);
  // The new settings are made beside the ones in force, before DaemonMutex is
  // taken: reading and checking a file never holds up a poll or a request.
  LoadedConfig next = ReadConfiguration(ConfigName);
  std::vector<ConfigProblem> problems =
      CheckConfiguration(next, CheckScope{.port = false,
                                          .runtime_directory = false,
                                          .users_file = false,
                                          .server_tls = false,
                                          .listen = false});
  // The main thread is the one that writes ConfigFilePath.
  std::string refusal = RefusalReason(next, problems);
  NetworkPlan network;
  std::vector<std::string> listen_problems;
  if (refusal.empty()) {
    network = PlanNetworkService(next.settings, next.file);
    if (!ReserveNetworkListeners(network, &listen_problems))
      refusal = "a LISTEN address cannot be listened on";
  }

  std::lock_guard<RecursiveMutex> hold(DaemonMutex);
  int32_t port_error = 0;
  if (refusal.empty() && !(next.settings.PORT == Settings.PORT)) {
    port_error = SwitchUpsPort(next.settings.PORT, Settings.PORT);
    if (port_error != 0) refusal = "the new port cannot be opened";
  }
  // Logged as the new settings say when they hold, else as the old ones do.
  ByteString port_failure = PortFailureText(next.settings.PORT);
  ByteString port_reason = PortFailureReason(port_error, next.settings.PORT);
  if (refusal.empty()) ApplyConfiguration(next);
  LogConfigProblems(problems);
  if (port_error != 0) {
    LogEvent(port_failure);
    LogEvent(port_reason);
  }
  for (const std::string& problem : listen_problems) LogEvent(problem);
  if (!refusal.empty()) {
    std::vector<std::string> none;
    (void)ReserveNetworkListeners(NetworkPlan{}, &none);  // lets go what it held
    LogEvent(ReloadRefusedText(refusal));
  } else {
    // Logged once the network server has the new settings in force.
    ApplyNetworkService(std::move(network), ConfigFilePath.empty()
                                                ? ByteString(kLogReloadedDefaults)
                                                : ByteString(ReloadedText(ConfigFilePath.view())));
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
  if (taken & kSignalReload) ReloadSettings();
}
