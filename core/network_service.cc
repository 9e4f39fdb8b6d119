// Planning the network service, its listeners, feeding its server the monitor's
// state, and the part of every shutdown that waits for the secondaries.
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
#include "core/server_keeper.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "net/server.h"
#include "net/channel.h"
#include "net/server_tls.h"
#include "net/tls_pair_helper.h"
#include "net/snapshot.h"
#include "platform/platform.h"

namespace {

// Whether LISTEN was ever set: from then on the keeper runs, and every shutdown
// waits for what it holds as waited for. Set at start-up on the main thread, before
// the control thread exists, and by a reload under DaemonMutex; read under it.
bool network_planned = false;
bool WasServing() { return network_planned; }

// How long the start waits for its first server, so that the daemon's other
// threads start after it.
constexpr int64_t kStartLimitMs = 5000;


// Who asked for the forced shutdown that is on its way to the control thread: put
// there by the keeper thread, taken by the control thread.
Mutex requester_lock;
std::string requester GUARDED_BY(requester_lock);

// Keeper thread: an FSD from the server, of an account with the primary role.
bool HandOverForcedShutdown(const std::string& account, const std::string& address) {
  return ForceShutdownFromNetwork(account, address);
}

void LogUnderMutex(const ByteString& text) {
  std::lock_guard<RecursiveMutex> hold(DaemonMutex);
  LogEvent(text);
}

// The server's certificate and key when TLS is on, the pair made the first time;
// what happened goes to `log`. Nothing when TLS is off or cannot be offered (then
// STARTTLS is refused, and with TLS required nobody can log in).
void PlanServerTls(const SettingsRecord& settings, const ByteString& config_file,
                   NetworkPlan* plan) {
  if (TlsModeOf(settings.TLS) == TlsMode::kOff) return;
  ServerTls tls;
  bool made = false;
  std::string problem;
  if (LoadServerTls(settings, config_file, true, kTlsPairInHelper, &tls, &made, &problem) !=
      ServerTlsState::kReady) {
    plan->problems.push_back(TlsNotOfferedText(problem));
    return;
  }
  if (tls.certificate_pem.size() > kLongestPemText || tls.key_pem.size() > kLongestPemText) {
    plan->problems.push_back(TlsNotOfferedText(tls.certificate_path + ": too long"));
    return;
  }
  if (made) plan->problems.push_back(TlsPairMadeText(tls.key_path, tls.certificate_path));
  plan->problems.push_back(
      TlsCertificateText(tls.certificate_path, FingerprintText(tls.fingerprint)));
  plan->certificate_pem = std::move(tls.certificate_pem);
  plan->key_pem = std::move(tls.key_pem);
}

// A served text as the server can be sent it: control bytes (and, in a name, the
// blank) become "?". A name that is no name is a problem of the configuration; it
// is served all the same, as no client can ask for it.
std::string Shown(std::string text, bool blank_allowed) {
  for (char& c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || (byte == 0x20 && !blank_allowed)) c = '?';
  }
  return text;
}

// What the keeper is to have the server serve by.
KeptSettings KeptFrom(NetworkPlan* plan) {
  KeptSettings kept;
  kept.accounts = std::move(plan->accounts);
  kept.served = std::move(plan->served);
  kept.certificate_pem = std::move(plan->certificate_pem);
  kept.key_pem = std::move(plan->key_pem);
  kept.idle_limit_ms = IdleLimitMs();
  kept.max_connections = plan->max_connections;
  return kept;
}

// Lines of the server for the log, each with the time it happened. The server never
// waits for DaemonMutex: a line is logged at once when the mutex is free, else it
// waits here for the next moment it is (the monitor loop's next cycle, or the
// shutdown's wait for the secondaries, at the latest). Bounded: past the limit
// lines are counted, and the count is logged instead.
constexpr size_t kMostPendingLines = 64;
struct PendingLine {
  std::string text;
  LocalDateTime when;
};
std::mutex pending_lock;
std::vector<PendingLine> pending_lines;
uint32_t dropped_lines = 0;

// DaemonMutex owned.
void LogPendingLines() {
  std::vector<PendingLine> lines;
  uint32_t dropped = 0;
  {
    std::lock_guard<std::mutex> hold(pending_lock);
    lines.swap(pending_lines);
    dropped = dropped_lines;
    dropped_lines = 0;
  }
  for (const PendingLine& line : lines) LogEventAt(line.text, line.when);
  if (dropped > 0) LogEvent(NetworkLinesDroppedText(dropped));
}

void QueueLogLine(std::string text) {
  LocalDateTime now = CurrentLocalTime();
  {
    std::lock_guard<std::mutex> hold(pending_lock);
    if (pending_lines.size() >= kMostPendingLines) {
      ++dropped_lines;
      return;
    }
    pending_lines.push_back(PendingLine{std::move(text), now});
  }
  // Released even when logging fails to allocate.
  std::unique_lock<RecursiveMutex> daemon(DaemonMutex, std::try_to_lock);
  if (daemon.owns_lock()) {
    LogPendingLines();
  } else {
    WakeSessionWait();  // a shutdown that waits for the secondaries logs it
  }
}

// Keeper thread.
void LogFromKeeper(std::string text) { QueueLogLine(std::move(text)); }

constexpr KeeperReports kReports{HandOverForcedShutdown, LogFromKeeper};

}  // namespace

NetworkPlan PlanNetworkService(const SettingsRecord& settings,
                               const ByteString& config_file) {
  NetworkPlan plan;
  // Entries that do not read are the configuration's problems, logged with them.
  std::vector<std::string> bad;
  plan.addresses = ParseListenSetting(settings.LISTEN.view(), &bad);
  if (plan.addresses.empty()) return plan;
  plan.accounts =
      ReadUsersFile(UsersFilePath(settings, config_file).str(), &plan.problems);
  plan.served = ServedSettingsOf(settings);
  plan.served.ups_name = Shown(std::move(plan.served.ups_name), false);
  plan.served.port = Shown(std::move(plan.served.port), true);
  plan.max_connections = settings.MAX_CONNECTIONS;
  PlanServerTls(settings, config_file, &plan);
  return plan;
}

std::string StartNetworkService() {
  NetworkPlan plan = PlanNetworkService(Settings, ConfigFilePath);
  if (plan.addresses.empty()) return "";
  network_planned = true;
  std::string no_line;
  ServerStart start =
      KeepServer(plan.addresses, KeptFrom(&plan), kReports, &plan.problems, &no_line);
  if (start == ServerStart::kServing) WaitForFirstServer(kStartLimitMs);
  std::string no_thread;
  if (start == ServerStart::kNoThread) {
    no_thread = std::move(plan.problems.back());
    plan.problems.pop_back();
  }
  for (const std::string& problem : plan.problems) LogUnderMutex(problem);
  return no_thread;
}

bool ReserveNetworkListeners(const NetworkPlan& plan, std::vector<std::string>* problems) {
  return ReserveListeners(plan.addresses, problems);
}

void ApplyNetworkService(NetworkPlan plan, ByteString reload_line) {
  std::string line = reload_line.str();
  std::vector<std::string> problems = std::move(plan.problems);
  if (!plan.addresses.empty()) network_planned = true;
  (void)KeepServer(plan.addresses, KeptFrom(&plan), kReports, &problems, &line);
  for (const std::string& problem : problems) LogEvent(problem);
  if (!line.empty()) LogEvent(line);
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
  ServerStateChanged();
  return true;
}

void PublishMonitorState() {
  PublishUpsState(Monitor.LinkUp, Monitor.PowerState, Monitor.ShutdownEndsMs);
  ServerStateChanged();
}

void PublishBatteryLow() {
  PublishLowBattery();
  ServerStateChanged();
}

void LetSecondariesGoFirst(bool requested) {
  if (!WasServing()) return;
  if (requested) {
    std::string asker;
    {
      MutexLock hold(requester_lock);
      asker.swap(requester);
    }
    if (!asker.empty()) LogEvent(asker);
  }
  PublishShuttingDown();
  ServerStateChanged();
  LogPendingLines();
  uint32_t waited = WaitedSessions();
  if (waited == 0) return;
  LogEvent(WaitingForSecondariesText(waited, Settings.HOSTSYNC));
  // Nothing but a logout, a closed connection or HOSTSYNC ends the wait; what the
  // keeper has to log meanwhile (the server's end, its restart) is logged as it
  // comes, though this thread holds DaemonMutex.
  int64_t deadline = MonotonicMilliseconds() + static_cast<int64_t>(Settings.HOSTSYNC) * 1000;
  uint32_t left = waited;
  do {
    left = WaitForWaitedSessions(deadline);
    LogPendingLines();
  } while (left > 0 && MonotonicMilliseconds() < deadline);
  if (left == 0) {
    LogEvent(kLogAllSecondariesLeft);
  } else {
    LogEvent(HostsyncRanOutText(left));
  }
}
