// Starting the network service, feeding it the monitor's state, and the part of
// every shutdown that waits for the secondaries.
#include "core/network_service.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "config/settings.h"
#include "config/settings_table.h"
#include "config/tls_settings.h"
#include "core/command_line.h"
#include "core/control.h"
#include "core/monitor.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "net/server.h"
#include "net/server_tls.h"
#include "net/snapshot.h"
#include "platform/platform.h"

namespace {

// Whether the server listens: set at start-up on the main thread, before the
// control thread exists, and by a reload under DaemonMutex; read under it.
bool serving = false;

// Who asked for the forced shutdown that is on its way to the control thread: put
// there by the server thread, taken by the control thread.
Mutex requester_lock;
std::string requester GUARDED_BY(requester_lock);

// Server thread: the server's way to the daemon.
bool HandOverForcedShutdown(const Session& asker) {
  return ForceShutdownFromNetwork(asker.username, asker.peer);
}

void LogUnderMutex(const ByteString& text) {
  std::lock_guard<RecursiveMutex> hold(DaemonMutex);
  LogEvent(text);
}

// The server's TLS context when TLS is on, the key and certificate made the first
// time; what happened goes to `log`. Null when TLS is off or cannot be offered
// (then STARTTLS is refused, and with TLS required nobody can log in).
std::unique_ptr<TlsContext> ServerTlsContext(const SettingsRecord& settings,
                                             const ByteString& config_file,
                                             std::vector<std::string>* log) {
  if (TlsModeOf(settings.TLS) == TlsMode::kOff) return nullptr;
  ServerTls tls;
  bool made = false;
  std::string problem;
  if (LoadServerTls(settings, config_file, true, &tls, &made, &problem) !=
      ServerTlsState::kReady) {
    log->push_back(TlsNotOfferedText(problem));
    return nullptr;
  }
  if (made) log->push_back(TlsPairMadeText(tls.key_path, tls.certificate_path));
  log->push_back(TlsCertificateText(tls.certificate_path, FingerprintText(tls.fingerprint)));
  return std::move(tls.context);
}

// Lines of the server for the log. The server never waits for DaemonMutex: a line
// is logged at once when the mutex is free, else it waits here for the next
// moment it is (the monitor loop's next cycle at the latest). Bounded: past the
// limit lines are counted, and the count is logged instead.
constexpr size_t kMostPendingLines = 64;
std::mutex pending_lock;
std::vector<std::string> pending_lines;
uint32_t dropped_lines = 0;

// DaemonMutex owned.
void LogPendingLines() {
  std::vector<std::string> lines;
  uint32_t dropped = 0;
  {
    std::lock_guard<std::mutex> hold(pending_lock);
    lines.swap(pending_lines);
    dropped = dropped_lines;
    dropped_lines = 0;
  }
  for (const std::string& line : lines) LogEvent(line);
  if (dropped > 0) LogEvent(NetworkLinesDroppedText(dropped));
}

void QueueLogLine(std::string text) {
  {
    std::lock_guard<std::mutex> hold(pending_lock);
    if (pending_lines.size() >= kMostPendingLines) {
      ++dropped_lines;
      return;
    }
    pending_lines.push_back(std::move(text));
  }
  // Released even when logging fails to allocate.
  std::unique_lock<RecursiveMutex> daemon(DaemonMutex, std::try_to_lock);
  if (daemon.owns_lock()) LogPendingLines();
}

// Server thread.
void ReportRefusedLogins(const std::string& address, uint32_t in_a_row) {
  QueueLogLine(RefusedLoginsText(address, in_a_row));
}

// Server thread.
void ReportOutOfMemory() { QueueLogLine(kLogNetworkOutOfMemory); }

constexpr ServerReports kReports{HandOverForcedShutdown, ReportRefusedLogins,
                                 ReportOutOfMemory};

}  // namespace

NetworkPlan PlanNetworkService(const SettingsRecord& settings,
                               const ByteString& config_file) {
  NetworkPlan plan;
  // Entries that do not read are the configuration's problems, logged with them.
  std::vector<std::string> bad;
  plan.server.addresses = ParseListenSetting(settings.LISTEN.view(), &bad);
  if (plan.server.addresses.empty()) return plan;
  plan.server.accounts =
      ReadUsersFile(UsersFilePath(settings, config_file).str(), &plan.problems);
  plan.server.served = ServedSettingsOf(settings);
  plan.server.tls = ServerTlsContext(settings, config_file, &plan.problems);
  return plan;
}

std::string StartNetworkService() {
  NetworkPlan plan = PlanNetworkService(Settings, ConfigFilePath);
  if (plan.server.addresses.empty()) return "";
  ServerStart start = StartServer(std::move(plan.server), kReports, &plan.problems);
  serving = start == ServerStart::kServing;
  std::string no_thread;
  if (start == ServerStart::kNoThread) {
    no_thread = std::move(plan.problems.back());
    plan.problems.pop_back();
  }
  for (const std::string& problem : plan.problems) LogUnderMutex(problem);
  return no_thread;
}

void ApplyNetworkService(NetworkPlan plan) {
  bool listens = !plan.server.addresses.empty();
  if (ServerRuns()) {
    if (!ReconfigureServer(std::move(plan.server), &plan.problems))
      plan.problems.push_back(kLogNetworkServiceLate);
    serving = listens;
  } else if (listens) {
    serving = StartServer(std::move(plan.server), kReports, &plan.problems) ==
              ServerStart::kServing;
  }
  for (const std::string& problem : plan.problems) LogEvent(problem);
}

void LogNetworkEvents() {
  {
    std::lock_guard<std::mutex> hold(pending_lock);
    if (pending_lines.empty() && dropped_lines == 0) return;
  }
  std::lock_guard<RecursiveMutex> hold(DaemonMutex);
  LogPendingLines();
}

bool ForceShutdownFromNetwork(std::string_view user, std::string_view peer) {
  // Only the first request is carried out: it is the one the log names. It is
  // named before it is handed over, since the control thread may take it at once.
  bool first = false;
  {
    MutexLock hold(requester_lock);
    first = requester.empty();
    if (first) requester = NetworkFsdText(user, peer);
  }
  if (PostInProcessRequest(kCommandDown) != 0) {
    MutexLock hold(requester_lock);
    if (first) requester.clear();
    return false;
  }
  PublishShuttingDown();
  return true;
}

void PublishMonitorState() {
  PublishUpsState(Monitor.LinkUp, Monitor.PowerState, Settings.SHUTDOWN_DELAY);
}

void PublishBatteryLow() { PublishLowBattery(); }

void LetSecondariesGoFirst(bool requested) {
  if (!serving) return;
  if (requested) {
    std::string asker;
    {
      MutexLock hold(requester_lock);
      asker.swap(requester);
    }
    if (!asker.empty()) LogEvent(asker);
  }
  PublishShuttingDown();
  uint32_t waited = WaitedSessions();
  if (waited == 0) return;
  LogEvent(WaitingForSecondariesText(waited, Settings.HOSTSYNC));
  uint32_t left = WaitForWaitedSessions(static_cast<int64_t>(Settings.HOSTSYNC) * 1000);
  if (left == 0) {
    LogEvent(kLogAllSecondariesLeft);
  } else {
    LogEvent(HostsyncRanOutText(left));
  }
}
