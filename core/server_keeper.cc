// The keeper thread: the network server's process, its channel and its restarts.
#include "core/server_keeper.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <utility>

#include "base/thread_annotations.h"
#include "core/restart_delay.h"
#include "log/log_texts.h"
#include "net/address_slots.h"
#include "net/channel.h"
#include "net/refusal_log.h"
#include "net/server.h"
#include "net/server_process.h"
#include "net/snapshot.h"
#include "platform/platform.h"

namespace {

// How long a server whose channel closed may take to end by itself.
constexpr int64_t kEndLimitMs = 1000;
// What may wait for a server that does not read: beyond it, it is ended.
constexpr size_t kMostQueuedBytes = 4 * 1024 * 1024;

// ---- Shared with the callers, under keeper_lock ---------------------------------

enum class ServerState { kStarting, kRunning, kDown };

Mutex keeper_lock;
std::condition_variable_any settings_taken;
bool keeper_started GUARDED_BY(keeper_lock) = false;
int wake_handle GUARDED_BY(keeper_lock) = -1;
KeeperReports reports GUARDED_BY(keeper_lock){};
KeptSettings wanted GUARDED_BY(keeper_lock);
std::vector<ServerListener> listeners GUARDED_BY(keeper_lock);
uint32_t wanted_generation GUARDED_BY(keeper_lock) = 0;
uint32_t taken_generation GUARDED_BY(keeper_lock) = 0;
bool settings_due GUARDED_BY(keeper_lock) = false;
bool state_due GUARDED_BY(keeper_lock) = false;
ServerState server_state GUARDED_BY(keeper_lock) = ServerState::kStarting;

// ---- The keeper thread's own ------------------------------------------------------

// The names of the primary accounts of settings sent to the server, by generation.
struct SentAccounts {
  uint32_t generation;
  std::vector<std::string> primaries;
};

struct Outgoing {
  std::string bytes;
  int handle;  // a copy of the keeper's own, closed once sent; -1 none
};

struct Server {
  int pid = -1;
  int ended = -1;    // readable once the process has ended; -1 none
  int channel = -1;  // the daemon's end
  bool tls = false;  // started with TLS: its TLS module is loaded
  bool misbehaved = false;
  int64_t started_ms = 0;
  std::deque<Outgoing> queue;
  size_t queued_bytes = 0;
  // Settings sent and not yet replaced by newer ones the server took: the first is
  // the one in force there, by which its FSD requests are judged.
  std::deque<SentAccounts> sent;
};
Server server;
int readiness = -1;
int64_t restart_at = 0;
int64_t restart_delay_ms = kFirstRestartDelayMs;
bool fsd_handed_on = false;

KeeperReports Reports() {
  MutexLock hold(keeper_lock);
  return reports;
}

void Log(std::string text) { Reports().log_line(std::move(text)); }

void Queue(std::string bytes, int handle = -1) {
  if (bytes.empty()) {
    if (handle >= 0) CloseConnection(handle);
    return;
  }
  server.queued_bytes += bytes.size();
  server.queue.push_back(Outgoing{std::move(bytes), handle});
}

void ClearQueue() {
  for (const Outgoing& message : server.queue) {
    if (message.handle >= 0) CloseConnection(message.handle);
  }
  server.queue.clear();
  server.queued_bytes = 0;
}

// The settings as messages; accounts that cannot be sent (longer than any request
// could name) cannot log in either, and are left out.
void QueueSettings(const KeptSettings& settings, uint32_t generation)
    REQUIRES(keeper_lock) {
  std::vector<std::string> accounts;
  SentAccounts sent{generation, {}};
  for (const UserAccount& account : settings.accounts) {
    std::string message = EncodeAccount(account);
    if (message.empty()) continue;
    accounts.push_back(std::move(message));
    if (account.primary) sent.primaries.push_back(account.name);
  }
  ChannelSettings head;
  head.generation = generation;
  head.ups_name = settings.served.ups_name;
  head.port = settings.served.port;
  head.anonymous_read = settings.served.anonymous_read;
  head.tls_mode = static_cast<uint8_t>(settings.served.tls);
  head.idle_limit_ms = settings.idle_limit_ms;
  head.max_connections = static_cast<uint32_t>(settings.max_connections);
  head.accounts = static_cast<uint32_t>(accounts.size());
  head.listeners = static_cast<uint32_t>(listeners.size());
  head.certificate_bytes = static_cast<uint32_t>(settings.certificate_pem.size());
  head.key_bytes = static_cast<uint32_t>(settings.key_pem.size());
  std::string first = EncodeSettings(head);
  if (first.empty()) return;  // the network service's plan keeps within the bounds
  server.sent.push_back(std::move(sent));
  Queue(std::move(first));
  for (std::string& account : accounts) Queue(std::move(account));
  for (auto [kind, text] : {std::pair{TlsPartKind::kCertificate, &settings.certificate_pem},
                            std::pair{TlsPartKind::kKey, &settings.key_pem}}) {
    for (size_t at = 0; at < text->size(); at += kLongestTlsPart)
      Queue(EncodeTlsPart(kind, std::string_view(*text).substr(at, kLongestTlsPart)));
  }
  for (const ServerListener& listener : listeners) {
    int copy = -1;
    if (CopyHandle(listener.handle, &copy) != 0) copy = -1;
    // Without its handle the message is not sent, and the server, missing a
    // listener, ends and is started again.
    Queue(copy >= 0 ? EncodeListener(listener.address.host, listener.address.port) : "",
          copy);
  }
  Queue(EncodeSettingsEnd());
}

void SetServerState(ServerState state) {
  MutexLock hold(keeper_lock);
  server_state = state;
  settings_taken.notify_all();
}

void ScheduleRestart(int64_t now) {
  restart_at = now + restart_delay_ms;
  restart_delay_ms = NextRestartDelayMs(restart_delay_ms);
}

void StartServerNow(int64_t now) {
  int daemon_end = -1, server_end = -1;
  int error = CreateChannel(&daemon_end, &server_end);
  if (error == 0) {
    error = StartServerProcess(kServerProcessWord, server_end, &server.pid, &server.ended);
    CloseChannel(server_end);  // the server's copy is the one it holds
    if (error != 0) CloseChannel(daemon_end);
  }
  if (error == 0 && WatchReadiness(readiness, daemon_end, true, false) == 0 &&
      (server.ended < 0 || WatchReadiness(readiness, server.ended, true, false) == 0)) {
    server.channel = daemon_end;
    server.started_ms = now;
    server.misbehaved = false;
    MutexLock hold(keeper_lock);
    server.tls = !wanted.certificate_pem.empty();
    settings_due = state_due = true;
    server_state = ServerState::kRunning;
    return;
  }
  if (error == 0) {  // started but cannot be watched: it must not run unseen
    CloseChannel(daemon_end);
    int code = 0;
    (void)EndServerProcess(server.pid, server.ended, 0, &code);  // killed now
    server.pid = server.ended = -1;
    error = EIO;
  }
  ScheduleRestart(now);
  Log(NetworkServerNotStartedText(error, (restart_at - now + 999) / 1000));
  SetServerState(ServerState::kDown);
}

// The server has ended, or is ended now (`kill`): collected, logged, and its
// sessions no longer waited for. `again_now`: it is started again at once.
void ServerEnded(bool kill, bool again_now) {
  ForgetReadiness(readiness, server.channel);
  if (server.ended >= 0) ForgetReadiness(readiness, server.ended);
  int code = 0;
  int error = EndServerProcess(server.pid, server.ended, kill ? 0 : kEndLimitMs, &code);
  // Once it can send nothing more: what it left in the channel is let go.
  CloseChannel(server.channel);
  ClearQueue();
  int64_t ran_ms = MonotonicMilliseconds() - server.started_ms;
  server = Server{};
  SetWaitedSessions(0);
  int64_t now = MonotonicMilliseconds();
  if (again_now) {
    restart_at = now;
    Log(kLogNetworkServerRestartedForTls);
  } else {
    if (ran_ms >= kLongRunMs) restart_delay_ms = kFirstRestartDelayMs;
    ScheduleRestart(now);
    int64_t seconds = (restart_at - now + 999) / 1000;
    Log(error == 0 && code == kServerExitNoSandbox
            ? NetworkServerNotSandboxedText(seconds)
            : NetworkServerEndedText(error == 0 ? code : -1, seconds));
  }
  SetServerState(ServerState::kDown);
}

void Misbehaved(const char* text) {
  if (!server.misbehaved) Log(text);
  server.misbehaved = true;
  ServerEnded(true, false);
}

// The server's allocations failed: logged at most once a minute, however often it
// says so (it says so at most once a minute itself, and every server anew).
void LogOutOfMemory() {
  static int64_t told_ms = 0;
  static bool told = false;
  int64_t now = MonotonicMilliseconds();
  if (told && now - told_ms < kOutOfMemoryLogIntervalMs) return;
  told = true;
  told_ms = now;
  Log(kLogNetworkOutOfMemory);
}

// Logins and logouts go to the log as they come, the first few of a minute; the
// rest of that minute are counted, and the count is logged when the minute ends.
constexpr int64_t kSessionLinesMinuteMs = 60 * 1000;
constexpr uint32_t kSessionLinesAMinute = 5;
bool session_minute_runs = false;
int64_t session_minute_start = 0;
uint32_t session_lines = 0;
uint32_t sessions_untold = 0;

// Ends the minute of session lines once it is over, with the count of the untold.
void EndSessionMinute(int64_t now) {
  if (!session_minute_runs || now - session_minute_start < kSessionLinesMinuteMs) return;
  if (sessions_untold > 0) Log(NetworkSessionsUntoldText(sessions_untold));
  session_minute_runs = false;
  session_lines = 0;
  sessions_untold = 0;
}

// How long the keeper may wait before the count of untold session lines is due;
// -1 while none is.
int64_t SessionCountDueIn(int64_t now) {
  if (sessions_untold == 0) return -1;
  return std::max<int64_t>(0, session_minute_start + kSessionLinesMinuteMs - now);
}

void LogSessionChanged(const ServerMessage& message) {
  int64_t now = MonotonicMilliseconds();
  EndSessionMinute(now);
  if (!session_minute_runs) {
    session_minute_runs = true;
    session_minute_start = now;
  }
  if (session_lines == kSessionLinesAMinute) {
    ++sessions_untold;
    return;
  }
  ++session_lines;
  Log(message.logged_in ? NetworkLoginText(message.account, message.address)
                        : NetworkLogoutText(message.account, message.address));
}

// True for an FSD the daemon may act on: its account has the primary role in the
// settings the server serves by.
bool MayForceShutdown(const std::string& account) {
  if (server.sent.empty()) return false;
  const std::vector<std::string>& primaries = server.sent.front().primaries;
  return std::find(primaries.begin(), primaries.end(), account) != primaries.end();
}

// The server took the settings of `generation`: true when they were sent to it.
bool SettingsTaken(uint32_t generation) {
  while (!server.sent.empty() && server.sent.front().generation < generation)
    server.sent.pop_front();
  if (server.sent.empty() || server.sent.front().generation != generation) return false;
  MutexLock hold(keeper_lock);
  taken_generation = std::max(taken_generation, generation);
  settings_taken.notify_all();
  return true;
}

// Acts on one message of the server's as its type allows; false when it may not.
bool Act(const ServerMessage& message) {
  switch (message.type) {
    case ChannelType::kSettingsTaken:
      return SettingsTaken(message.generation);
    case ChannelType::kForceShutdown:
      if (!MayForceShutdown(message.account)) return false;
      // The first request that is handed on is the one carried out.
      if (!fsd_handed_on)
        fsd_handed_on = Reports().force_shutdown(message.account, message.address);
      return true;
    case ChannelType::kWaitedSessions:
      SetWaitedSessions(message.count);
      return true;
    case ChannelType::kRefusedLogins:
      Log(message.refusal_kind == static_cast<uint8_t>(RefusalKind::kAddressFull)
              ? SessionsFullText(message.account, message.address, message.count,
                                 kMostSessionsPerAddress)
              : RefusedLoginsText(message.account, message.address, message.count));
      return true;
    case ChannelType::kOutOfMemory:
      LogOutOfMemory();
      return true;
    case ChannelType::kSessionChanged:
      LogSessionChanged(message);
      return true;
    default:
      return false;
  }
}

// Everything the server has sent so far.
void ReadServer() {
  static char buffer[kLongestChannelMessage];
  while (server.pid >= 0) {
    size_t size = 0;
    std::vector<int> handles;
    int error =
        ReceiveChannelMessage(server.channel, buffer, sizeof buffer, false, &size, &handles);
    if (error == EAGAIN) return;
    bool with_handles = !handles.empty();
    for (int handle : handles) DropReceivedHandle(handle);  // no message of its has one
    if (error == EMSGSIZE || with_handles) return Misbehaved(kLogNetworkServerMisbehaved);
    if (error != 0 || size == 0) return ServerEnded(false, false);
    ServerMessage message;
    if (!DecodeServerMessage(buffer, size, &message) || !Act(message))
      return Misbehaved(kLogNetworkServerMisbehaved);
  }
}

// Sends what the channel takes now.
void SendQueued() {
  while (server.pid >= 0 && !server.queue.empty()) {
    Outgoing& next = server.queue.front();
    int error = SendChannelMessage(server.channel, next.bytes, next.handle, false);
    if (error == EAGAIN) break;
    if (error != 0) return ServerEnded(false, false);  // its end is near: collected
    if (next.handle >= 0) CloseConnection(next.handle);
    server.queued_bytes -= next.bytes.size();
    server.queue.pop_front();
  }
  if (server.pid >= 0 && server.queued_bytes > kMostQueuedBytes)
    Misbehaved(kLogNetworkServerNotReading);
}

// A server is wanted while there is a listener to serve on.
bool ServerWanted() {
  MutexLock hold(keeper_lock);
  return !listeners.empty();
}

// What is due for the server: a start, new settings, the state.
void Prepare(int64_t now) {
  if (server.pid < 0 && ServerWanted() && now >= restart_at) StartServerNow(now);
  if (server.pid < 0) return;
  bool replace = false;
  {
    MutexLock hold(keeper_lock);
    // A server started without TLS has no TLS module, and may load none now.
    replace = settings_due && !server.tls && !wanted.certificate_pem.empty();
    if (settings_due && !replace) {
      QueueSettings(wanted, wanted_generation);
      settings_due = false;
    }
    if (state_due && !replace) {
      Queue(EncodeState(ReadUpsSnapshot()));
      state_due = false;
    }
  }
  if (!replace) return;
  ServerEnded(true, true);
  StartServerNow(now);
  Prepare(now);
}

void KeeperThread() {
  int wake = -1;
  {
    MutexLock hold(keeper_lock);
    wake = wake_handle;
  }
  for (;;) {
    Prepare(MonotonicMilliseconds());
    SendQueued();
    if (server.pid >= 0 &&
        WatchReadiness(readiness, server.channel, true, !server.queue.empty()) != 0)
      ServerEnded(true, false);
    // Without a server to start, only a caller's wake-up is waited for.
    int64_t timeout = -1;
    if (server.pid < 0 && ServerWanted())
      timeout = std::max<int64_t>(0, restart_at - MonotonicMilliseconds());
    int64_t count_due = SessionCountDueIn(MonotonicMilliseconds());
    if (count_due >= 0 && (timeout < 0 || count_due < timeout)) timeout = count_due;
    ReadyHandle ready[4];
    size_t count = 0;
    // A failed wait (no memory for the kernel's list) is tried again after a pause.
    if (WaitForReadiness(readiness, ready, 4, timeout, &count) != 0) {
      SleepMilliseconds(100);
      continue;
    }
    EndSessionMinute(MonotonicMilliseconds());
    for (size_t i = 0; i < count; ++i) {
      if (ready[i].handle == wake) {
        TakeWakeUps(wake);
      } else if (server.pid >= 0 && ready[i].handle == server.channel &&
                 ready[i].readable) {
        ReadServer();
      } else if (server.pid >= 0 && ready[i].handle == server.ended) {
        ReadServer();  // what it sent before it ended still counts
        if (server.pid >= 0) ServerEnded(false, false);
      }
    }
  }
}


// Listens on every one of `addresses` and on nothing else. What cannot be listened
// on goes to `problems`, each new address to `serving` (null: not told).
void ListenOn(const std::vector<ListenAddress>& addresses, const std::string& ups_name,
              std::vector<std::string>* problems, std::vector<std::string>* serving)
    REQUIRES(keeper_lock) {
  auto same = [](const ListenAddress& a, const ListenAddress& b) {
    return a.host == b.host && a.port == b.port;
  };
  std::erase_if(listeners, [&](const ServerListener& listener) {
    if (std::any_of(addresses.begin(), addresses.end(),
                    [&](const ListenAddress& a) { return same(a, listener.address); }))
      return false;
    CloseConnection(listener.handle);
    return true;
  });
  for (const ListenAddress& address : addresses) {
    if (std::any_of(listeners.begin(), listeners.end(),
                    [&](const ServerListener& l) { return same(l.address, address); }))
      continue;
    int handle = -1;
    if (int error = OpenListener(address.host, address.port, &handle)) {
      problems->push_back(CannotListenText(address.host, address.port, error));
      continue;
    }
    listeners.push_back(ServerListener{address, handle});
    if (serving != nullptr) serving->push_back(ServingText(ups_name, address.host, address.port));
  }
}

// The keeper's wake-up handle and readiness set (each made once, and kept for the
// next try when the thread cannot be made), then its thread. 0, or the error;
// `*no_thread` when it was the thread's.
int StartKeeper(bool* no_thread) REQUIRES(keeper_lock) {
  int error = 0;
  if (wake_handle < 0) {
    int made = -1;
    error = CreateWakeHandle(&made);
    if (error == 0) wake_handle = made;
  }
  if (error == 0 && readiness < 0) {
    int made = -1;
    error = CreateReadinessSet(&made);
    if (error == 0) readiness = made;
  }
  if (error == 0) error = WatchReadiness(readiness, wake_handle, true, false);
  if (error != 0) return error;
  error = StartDetachedThread(KeeperThread);
  *no_thread = error != 0;
  keeper_started = error == 0;
  return error;
}

}  // namespace

ServerStart KeepServer(const std::vector<ListenAddress>& addresses, KeptSettings settings,
                       const KeeperReports& keeper_reports, int64_t limit_ms,
                       std::vector<std::string>* problems, bool* late) {
  *late = false;
  MutexLock hold(keeper_lock);
  std::vector<std::string> serving;
  ListenOn(addresses, settings.served.ups_name, problems, &serving);
  if (!keeper_started && listeners.empty()) return ServerStart::kNotServing;
  wanted = std::move(settings);
  uint32_t generation = ++wanted_generation;
  settings_due = state_due = true;
  reports = keeper_reports;
  if (!keeper_started) {
    bool no_thread = false;
    if (int error = StartKeeper(&no_thread)) {
      problems->push_back(NetworkServiceFailedText(error));
      ListenOn({}, "", problems, nullptr);  // nobody would answer them
      return no_thread ? ServerStart::kNoThread : ServerStart::kNotServing;
    }
  }
  WakeHandle(wake_handle);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (taken_generation < generation && server_state != ServerState::kDown) {
    if (settings_taken.wait_until(hold, deadline) == std::cv_status::timeout) {
      *late = taken_generation < generation && server_state != ServerState::kDown;
      break;
    }
  }
  // Told once the server is on its way: a keeper that could not start serves none.
  problems->insert(problems->end(), serving.begin(), serving.end());
  return listeners.empty() ? ServerStart::kNotServing : ServerStart::kServing;
}

void ServerStateChanged() {
  MutexLock hold(keeper_lock);
  if (!keeper_started) return;
  state_due = true;
  WakeHandle(wake_handle);
}
