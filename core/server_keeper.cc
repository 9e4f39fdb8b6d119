// The keeper thread: the network server's process, its channel and its restarts.
#include "core/server_keeper.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <utility>

#include "base/thread_annotations.h"
#include "core/restart_delay.h"
#include "log/log_texts.h"
#include "net/address_key.h"
#include "net/address_slots.h"
#include "net/channel.h"
#include "net/known_logins.h"
#include "net/listen_check.h"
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
// A server that has not taken new settings within this is replaced: the old ones
// (accounts that may no longer send FSD) must not hold for longer. Its first
// settings, which it reads as it starts, may take longer.
constexpr int64_t kTakeLimitMs = 2000;
constexpr int64_t kFirstTakeLimitMs = 5000;
// During the primary's shutdown a server that ended is started again at once; one
// that keeps ending soon after its start, after this pause.
constexpr int64_t kShutdownRestartPauseMs = 250;
// A LISTEN address that could not be listened on is tried again this often.
constexpr int64_t kListenRetryMs = 30 * 1000;
// During the primary's shutdown the server is asked this often whether it is alive
// (a stopped one would let no secondary learn of FSD or log out); one that has not
// answered within the limit is ended and started again. In normal running it is
// never asked: serving costs nothing while nobody is connected.
constexpr int64_t kPingIntervalMs = 1000;
constexpr int64_t kPingAnswerLimitMs = 2000;

// ---- Shared with the callers, under keeper_lock ---------------------------------

enum class ServerState { kStarting, kRunning, kDown };

Mutex keeper_lock;
std::condition_variable_any settings_taken;
bool keeper_started GUARDED_BY(keeper_lock) = false;
int wake_handle GUARDED_BY(keeper_lock) = -1;
KeeperReports reports GUARDED_BY(keeper_lock){};
KeptSettings wanted GUARDED_BY(keeper_lock);
std::vector<ServerListener> listeners GUARDED_BY(keeper_lock);
// Listeners a reload opened before it is in force, for the KeepServer that follows.
std::vector<ServerListener> reserved GUARDED_BY(keeper_lock);
// Addresses of LISTEN that could not be listened on yet, tried again by the keeper
// from this moment on (-1: none is missing).
std::vector<ListenAddress> missing GUARDED_BY(keeper_lock);
int64_t listen_retry_at GUARDED_BY(keeper_lock) = -1;
uint32_t wanted_generation GUARDED_BY(keeper_lock) = 0;
uint32_t taken_generation GUARDED_BY(keeper_lock) = 0;
bool settings_due GUARDED_BY(keeper_lock) = false;
bool state_due GUARDED_BY(keeper_lock) = false;
ServerState server_state GUARDED_BY(keeper_lock) = ServerState::kStarting;
// The reload line to log once the server has taken the settings of its generation.
std::string taken_line GUARDED_BY(keeper_lock);
uint32_t taken_line_generation GUARDED_BY(keeper_lock) = 0;

// The record of the sessions the shutdown waits for: those of the running server by
// its numbers, and the accounts of sessions of servers that ended, each until a
// session of that account logs in again. Written by the keeper thread.
std::condition_variable_any waited_changed;
// A session as the record holds it: what its login was made with.
struct WaitedSession {
  std::string account;
  std::string password;  // the account's password when it logged in
  bool tls = false;
};
std::map<uint32_t, WaitedSession> waited_live GUARDED_BY(keeper_lock);

// The pairs that logged in, learnt from the servers' reports: handed to every new
// server, and kept in a file of the runtime directory for the next daemon.
KnownLogins known_logins GUARDED_BY(keeper_lock);
bool known_loaded GUARDED_BY(keeper_lock) = false;  // the file was read
bool known_unsaved GUARDED_BY(keeper_lock) = false;
std::vector<WaitedSession> waited_orphans GUARDED_BY(keeper_lock);
bool session_wait_woken GUARDED_BY(keeper_lock) = false;

// ---- The keeper thread's own ------------------------------------------------------

constexpr char kKnownLoginsFileName[] = "known-logins";
// The file is written at most this often, the first change after a quiet while at
// once.
constexpr int64_t kKnownLoginsSaveIntervalMs = 5000;
int64_t known_saved_ms = -kKnownLoginsSaveIntervalMs;
bool known_save_failure_told = false;
// The server that started last is yet to be handed the known logins, after its
// first settings.
bool known_due = false;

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
  bool took_settings = false;  // it took settings once
  int64_t take_by_ms = -1;     // settings it has not taken must be taken by then
  uint32_t ping = 0;           // the last ping sent
  int64_t ping_at_ms = 0;      // the next ping is due then
  int64_t answer_by_ms = -1;   // the last ping must be answered by then; -1 it was
};
Server server;
int readiness = -1;
int64_t restart_at = 0;
int64_t restart_delay_ms = kFirstRestartDelayMs;
uint32_t last_ping = 0;
bool fsd_handed_on = false;
bool restarted_in_shutdown = false;
bool shutdown_seen = false;

KeeperReports Reports() {
  MutexLock hold(keeper_lock);
  return reports;
}

void Log(std::string text) { Reports().log_line(std::move(text)); }

bool ShuttingDown() { return ReadUpsSnapshot().shutting_down; }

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
  server.take_by_ms =
      MonotonicMilliseconds() + (server.took_settings ? kTakeLimitMs : kFirstTakeLimitMs);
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

// A session of a server that ended whose login would not hold under the settings
// wanted now (its account gone, its password changed, TLS now required) can never
// come back as it was: it is not waited for any longer, as the server closes such
// sessions of its own.
void DropOrphansThatCannotHold() REQUIRES(keeper_lock) {
  // Named here, where the lock is known to be held: the lock analysis does not
  // follow it into the lambda.
  const KeptSettings* settings = &wanted;
  std::erase_if(waited_orphans, [&](const WaitedSession& session) {
    if (settings->served.tls == TlsMode::kRequired && !session.tls) return true;
    return std::none_of(settings->accounts.begin(), settings->accounts.end(),
                        [&](const UserAccount& a) {
                          return a.name == session.account && a.password == session.password;
                        });
  });
}

// The sessions of a server that ended stay waited for, by their accounts; the
// line about them is returned (empty: there were none).
std::string OrphanSessions() {
  size_t count = 0;
  {
    MutexLock hold(keeper_lock);
    size_t before = waited_orphans.size();
    for (auto& [number, session] : waited_live) waited_orphans.push_back(std::move(session));
    waited_live.clear();
    DropOrphansThatCannotHold();
    count = waited_orphans.size() > before ? waited_orphans.size() - before : 0;
  }
  waited_changed.notify_all();
  return count == 0 ? std::string() : SessionsKeptWaitedText(static_cast<uint32_t>(count));
}

// A reload line that waits for its settings to be taken is logged now, with `why`.
void LogTakenLineLate(const char* why) {
  std::string line;
  {
    MutexLock hold(keeper_lock);
    line.swap(taken_line);
  }
  if (line.empty()) return;
  Log(std::move(line));
  Log(why);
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
    server.took_settings = false;
    MutexLock hold(keeper_lock);
    server.tls = !wanted.certificate_pem.empty();
    settings_due = state_due = true;
    known_due = true;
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

enum class ChannelRead { kAllTaken, kClosed, kMisbehaved };
ChannelRead TakeServerMessages();

// The server has ended, or is ended now (`kill`): collected and logged; its
// sessions stay waited for until their accounts log in again. `again_now`: it is
// started again at once, and `why` is the line logged (else the line says how it
// ended). During the primary's shutdown it is always started again at once.
void ServerEnded(bool kill, bool again_now, const std::string& why = std::string()) {
  ForgetReadiness(readiness, server.channel);
  if (server.ended >= 0) ForgetReadiness(readiness, server.ended);
  int code = 0;
  int error = EndServerProcess(server.pid, server.ended, kill ? 0 : kEndLimitMs, &code);
  // What a server that is killed had sent before it stopped still counts: a login
  // it reported must be waited for. A server that ended by itself was read to its
  // end already, and one that misbehaved is believed no further.
  if (kill && !server.misbehaved) (void)TakeServerMessages();
  CloseChannel(server.channel);
  ClearQueue();
  int64_t ran_ms = MonotonicMilliseconds() - server.started_ms;
  server = Server{};
  std::string kept = OrphanSessions();
  int64_t now = MonotonicMilliseconds();
  if (again_now) {
    restart_at = now;
    Log(why);
  } else {
    if (ran_ms >= kLongRunMs) restart_delay_ms = kFirstRestartDelayMs;
    if (ShuttingDown()) {
      // The secondaries must see FSD and be able to log out: no rest now.
      restart_at = restarted_in_shutdown && ran_ms < kShutdownRestartPauseMs
                       ? now + kShutdownRestartPauseMs
                       : now;
      restarted_in_shutdown = true;
    } else {
      ScheduleRestart(now);
    }
    int64_t seconds = (restart_at - now + 999) / 1000;
    Log(error == 0 && code == kServerExitNoSandbox
            ? NetworkServerNotSandboxedText(seconds)
            : NetworkServerEndedText(error == 0 ? code : -1, seconds));
  }
  if (!kept.empty()) Log(std::move(kept));
  // Settings it had not taken are the next server's; one started at once takes them.
  if (!again_now) LogTakenLineLate(kLogNetworkServiceLate);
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

// Lines of one kind that go to the log as they come, the first few of a minute;
// the rest of that minute are counted, and the count is logged when it ends.
constexpr int64_t kLinesMinuteMs = 60 * 1000;
struct MinuteOfLines {
  uint32_t most;  // lines a minute
  std::string (*untold_text)(uint32_t untold);
  bool runs = false;
  int64_t start = 0;
  uint32_t lines = 0;
  uint32_t untold = 0;
};

// Logins and logouts.
MinuteOfLines session_minute{5, NetworkSessionsUntoldText};
// Refused logins: the server tells each account's at most once a minute, and one
// line for all other names; a server that tells more is held to this too.
MinuteOfLines refusal_minute{64, RefusalLinesUntoldText};

// Ends the minute once it is over, with the count of the untold.
void EndMinute(MinuteOfLines* minute, int64_t now) {
  if (!minute->runs || now - minute->start < kLinesMinuteMs) return;
  if (minute->untold > 0) Log(minute->untold_text(minute->untold));
  minute->runs = false;
  minute->lines = 0;
  minute->untold = 0;
}

void EndMinutes(int64_t now) {
  EndMinute(&session_minute, now);
  EndMinute(&refusal_minute, now);
}

// Whether one more line may go to the log now; if not, it is counted.
bool MayLogLine(MinuteOfLines* minute, int64_t now) {
  EndMinute(minute, now);
  if (!minute->runs) {
    minute->runs = true;
    minute->start = now;
  }
  if (minute->lines == minute->most) {
    ++minute->untold;
    return false;
  }
  ++minute->lines;
  return true;
}

// How long the keeper may wait before a count of untold lines is due; -1 while
// none is.
int64_t CountDueIn(int64_t now) {
  int64_t due = -1;
  for (const MinuteOfLines* minute : {&session_minute, &refusal_minute}) {
    if (minute->untold == 0) continue;
    int64_t in = std::max<int64_t>(0, minute->start + kLinesMinuteMs - now);
    if (due < 0 || in < due) due = in;
  }
  return due;
}

void LogSessionChanged(const ServerMessage& message) {
  if (!MayLogLine(&session_minute, MonotonicMilliseconds())) return;
  Log(message.logged_in ? NetworkLoginText(message.account, message.address)
                        : NetworkLogoutText(message.account, message.address));
}

void LogRefusedLogins(const ServerMessage& message) {
  if (!MayLogLine(&refusal_minute, MonotonicMilliseconds())) return;
  Log(message.refusal_kind == static_cast<uint8_t>(RefusalKind::kAddressFull)
          ? SessionsFullText(message.account, message.address, message.count,
                             kMostSessionsPerAddress)
          : RefusedLoginsText(message.account, message.address, message.count));
}

// A login the server accepted: its pair is known from now on.
void LearnLogin(const ServerMessage& message) {
  MutexLock hold(keeper_lock);
  RememberLogin(&known_logins, AddressKey(message.address), message.account);
  known_unsaved = true;
}

std::string KnownLoginsPath() { return RuntimeDirectory() + "/" + kKnownLoginsFileName; }

// Writes the known logins' file when they changed, at most once an interval.
void SaveKnownLogins(int64_t now) {
  if (now - known_saved_ms < kKnownLoginsSaveIntervalMs) return;
  std::string text;
  {
    MutexLock hold(keeper_lock);
    if (!known_unsaved) return;
    known_unsaved = false;
    text = KnownLoginsFileText(ListKnownLogins(known_logins));
  }
  known_saved_ms = now;
  int error = WriteRuntimeFile(kKnownLoginsFileName, text);
  // Without a runtime directory of its own the daemon keeps nothing there.
  if (error == 0 || error == EBADF || known_save_failure_told) return;
  known_save_failure_told = true;
  Log(KnownLoginsNotWrittenText(KnownLoginsPath(), error));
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
  server.took_settings = true;
  if (server.sent.size() == 1) server.take_by_ms = -1;
  std::string line;
  {
    MutexLock hold(keeper_lock);
    taken_generation = std::max(taken_generation, generation);
    settings_taken.notify_all();
    if (!taken_line.empty() && taken_generation >= taken_line_generation)
      line.swap(taken_line);
  }
  if (!line.empty()) Log(std::move(line));
  return true;
}

// A session the server reports: its record is the keeper's own. A login of an
// account whose session a server that ended had takes that session's place.
bool TakeWaitedSession(const ServerMessage& message) {
  {
    MutexLock hold(keeper_lock);
    if (!message.waited) {
      waited_live.erase(message.session);
    } else {
      if (waited_live.size() >= kMostChannelSessions &&
          waited_live.count(message.session) == 0)
        return false;
      auto orphan = std::find_if(
          waited_orphans.begin(), waited_orphans.end(),
          [&](const WaitedSession& s) { return s.account == message.account; });
      if (orphan != waited_orphans.end()) waited_orphans.erase(orphan);
      WaitedSession session{message.account, std::string(), message.tls};
      for (const UserAccount& account : wanted.accounts) {
        if (account.name == message.account) session.password = account.password;
      }
      waited_live[message.session] = std::move(session);
    }
  }
  waited_changed.notify_all();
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
    case ChannelType::kWaitedSession:
      return TakeWaitedSession(message);
    case ChannelType::kRefusedLogins:
      LogRefusedLogins(message);
      return true;
    case ChannelType::kOutOfMemory:
      LogOutOfMemory();
      return true;
    case ChannelType::kSessionChanged:
      if (message.logged_in) LearnLogin(message);
      LogSessionChanged(message);
      return true;
    case ChannelType::kPong:
      // Only the ping that waits for its answer is answered.
      if (server.answer_by_ms < 0 || message.ping != server.ping) return false;
      server.answer_by_ms = -1;
      return true;
    default:
      return false;
  }
}

// Acts on everything the server has sent so far, up to the end of its channel or
// the first message it may not send.
ChannelRead TakeServerMessages() {
  static char buffer[kLongestChannelMessage];
  for (;;) {
    size_t size = 0;
    std::vector<int> handles;
    int error =
        ReceiveChannelMessage(server.channel, buffer, sizeof buffer, false, &size, &handles);
    if (error == EAGAIN) return ChannelRead::kAllTaken;
    bool with_handles = !handles.empty();
    for (int handle : handles) DropReceivedHandle(handle);  // no message of its has one
    if (error == EMSGSIZE || with_handles) return ChannelRead::kMisbehaved;
    if (error != 0 || size == 0) return ChannelRead::kClosed;
    ServerMessage message;
    if (!DecodeServerMessage(buffer, size, &message) || !Act(message))
      return ChannelRead::kMisbehaved;
  }
}

void ReadServer() {
  switch (TakeServerMessages()) {
    case ChannelRead::kAllTaken:
      return;
    case ChannelRead::kClosed:
      return ServerEnded(false, false);
    case ChannelRead::kMisbehaved:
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

// Tries again the LISTEN addresses that could not be listened on; a listener
// opened now is the server's with its next settings.
void RetryMissingListeners(int64_t now) {
  std::vector<std::string> opened;
  {
    MutexLock hold(keeper_lock);
    if (listen_retry_at < 0 || now < listen_retry_at) return;
    // Named here, where the lock is held: the lock analysis does not follow it
    // into the lambda.
    std::vector<ServerListener>* serving = &listeners;
    const std::string& ups_name = wanted.served.ups_name;
    std::erase_if(missing, [&](const ListenAddress& address) {
      int handle = -1;
      if (!OpenListenAddress(address, &handle).empty()) return false;
      serving->push_back(ServerListener{address, handle});
      opened.push_back(ServingText(ups_name, address.host, address.port));
      return true;
    });
    if (!opened.empty()) settings_due = state_due = true;
    listen_retry_at = missing.empty() ? -1 : now + kListenRetryMs;
  }
  for (std::string& line : opened) Log(std::move(line));
}

// What is due for the server: a start, new settings, the state.
void Prepare(int64_t now) {
  RetryMissingListeners(now);
  if (!shutdown_seen && ShuttingDown()) {
    // A server resting between restarts is wanted now: the secondaries must see FSD.
    shutdown_seen = true;
    restart_at = std::min(restart_at, now);
  }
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
      if (known_due) {
        for (const KnownLogin& login : ListKnownLogins(known_logins))
          Queue(EncodeKnownLogin(login.address_key, login.account));
        known_due = false;
      }
    }
    if (state_due && !replace) {
      Queue(EncodeState(ReadUpsSnapshot()));
      state_due = false;
    }
  }
  if (!replace) {
    // Asked once it serves: until its first settings are taken ReplaceIfLate
    // watches it.
    if (shutdown_seen && server.took_settings && server.answer_by_ms < 0 &&
        now >= server.ping_at_ms) {
      server.ping = ++last_ping;
      Queue(EncodePing(server.ping));
      server.answer_by_ms = now + kPingAnswerLimitMs;
      server.ping_at_ms = now + kPingIntervalMs;
    }
    return;
  }
  ServerEnded(true, true, kLogNetworkServerRestartedForTls);
  StartServerNow(now);
  Prepare(now);
}

// A server that has not taken its settings in time is replaced by one that starts
// with them.
void ReplaceIfLate(int64_t now) {
  if (server.pid < 0 || server.take_by_ms < 0 || now < server.take_by_ms) return;
  if (server.took_settings) {
    ServerEnded(true, true, NetworkServerReplacedText(kTakeLimitMs / 1000));
  } else {
    ServerEnded(true, false);
  }
  {
    MutexLock hold(keeper_lock);
    settings_due = state_due = true;
  }
  Prepare(now);
}

// A server that has not answered its ping in time is stopped or stuck: it is
// ended, and during the shutdown started again at once, as one that ended is.
void EndIfNotAnswering(int64_t now) {
  if (server.pid < 0 || server.answer_by_ms < 0 || now < server.answer_by_ms) return;
  Log(NetworkServerNotAnsweringText(kPingAnswerLimitMs / 1000));
  ServerEnded(true, false);
}

// Milliseconds until the keeper has something to do by itself; -1: nothing.
int64_t NextTimeout(int64_t now) {
  int64_t next = -1;
  auto at = [&](int64_t moment) {
    int64_t wait = std::max<int64_t>(0, moment - now);
    if (next < 0 || wait < next) next = wait;
  };
  if (server.pid < 0 && ServerWanted()) at(restart_at);
  if (server.pid >= 0 && server.take_by_ms >= 0) at(server.take_by_ms);
  if (server.pid >= 0 && server.answer_by_ms >= 0) at(server.answer_by_ms);
  if (server.pid >= 0 && shutdown_seen && server.took_settings && server.answer_by_ms < 0)
    at(server.ping_at_ms);
  int64_t retry_at = -1;
  {
    MutexLock hold(keeper_lock);
    retry_at = listen_retry_at;
  }
  if (retry_at >= 0) at(retry_at);
  bool unsaved = false;
  {
    MutexLock hold(keeper_lock);
    unsaved = known_unsaved;
  }
  if (unsaved) at(known_saved_ms + kKnownLoginsSaveIntervalMs);
  return next;
}

void KeeperThread() {
  int wake = -1;
  {
    MutexLock hold(keeper_lock);
    wake = wake_handle;
  }
  for (;;) {
    Prepare(MonotonicMilliseconds());
    ReplaceIfLate(MonotonicMilliseconds());
    EndIfNotAnswering(MonotonicMilliseconds());
    SaveKnownLogins(MonotonicMilliseconds());
    SendQueued();
    if (server.pid >= 0 &&
        WatchReadiness(readiness, server.channel, true, !server.queue.empty()) != 0)
      ServerEnded(true, false);
    // With nothing due by itself, only a caller's wake-up or the server is waited for.
    int64_t timeout = NextTimeout(MonotonicMilliseconds());
    int64_t count_due = CountDueIn(MonotonicMilliseconds());
    if (count_due >= 0 && (timeout < 0 || count_due < timeout)) timeout = count_due;
    ReadyHandle ready[4];
    size_t count = 0;
    // A failed wait (no memory for the kernel's list) is tried again after a pause.
    if (WaitForReadiness(readiness, ready, 4, timeout, &count) != 0) {
      SleepMilliseconds(100);
      continue;
    }
    EndMinutes(MonotonicMilliseconds());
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


bool SameAddress(const ListenAddress& a, const ListenAddress& b) {
  return a.host == b.host && a.port == b.port;
}

bool Listed(const std::vector<ListenAddress>& addresses, const ListenAddress& address) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const ListenAddress& a) { return SameAddress(a, address); });
}

// The listener of `address` among `open`, taken out of it; -1 none.
int TakeListener(std::vector<ServerListener>* open, const ListenAddress& address) {
  for (auto it = open->begin(); it != open->end(); ++it) {
    if (!SameAddress(it->address, address)) continue;
    int handle = it->handle;
    open->erase(it);
    return handle;
  }
  return -1;
}

void CloseListeners(std::vector<ServerListener>* open) {
  for (const ServerListener& listener : *open) CloseConnection(listener.handle);
  open->clear();
}

// Listens on every one of `addresses` and on nothing else; those that cannot be
// listened on now go to `problems` and are tried again later, each new address to
// `serving` (null: not told).
void ListenOn(const std::vector<ListenAddress>& addresses, const std::string& ups_name,
              std::vector<std::string>* problems, std::vector<std::string>* serving)
    REQUIRES(keeper_lock) {
  std::erase_if(listeners, [&](const ServerListener& listener) {
    if (Listed(addresses, listener.address)) return false;
    CloseConnection(listener.handle);
    return true;
  });
  missing.clear();
  for (const ListenAddress& address : addresses) {
    if (std::any_of(listeners.begin(), listeners.end(),
                    [&](const ServerListener& l) { return SameAddress(l.address, address); }))
      continue;
    int handle = TakeListener(&reserved, address);
    if (handle < 0) {
      std::string problem = OpenListenAddress(address, &handle);
      if (!problem.empty()) {
        problems->push_back(std::move(problem));
        missing.push_back(address);
        continue;
      }
    }
    listeners.push_back(ServerListener{address, handle});
    if (serving != nullptr) serving->push_back(ServingText(ups_name, address.host, address.port));
  }
  CloseListeners(&reserved);
  listen_retry_at = missing.empty() ? -1 : MonotonicMilliseconds() + kListenRetryMs;
}

// The known logins follow the accounts wanted now; the first time, those of the
// file are taken (as older than any learnt since), or the line saying why not is
// in `*line`.
void KnowAccounts(std::string* line) REQUIRES(keeper_lock) {
  std::vector<std::string> names;
  for (const UserAccount& account : wanted.accounts) names.push_back(account.name);
  if (SetKnownAccounts(&known_logins, names)) known_unsaved = true;
  if (known_loaded) return;
  known_loaded = true;
  std::string text;
  int error = ReadRuntimeFile(kKnownLoginsFileName, kMostKnownFileBytes, &text);
  if (error == ENOENT || error == EBADF) return;
  std::vector<KnownLogin> list;
  if (error == EFBIG) {
    *line = KnownLoginsTooLargeText(KnownLoginsPath(), kMostKnownFileBytes);
  } else if (error != 0) {
    *line = KnownLoginsUnreadableText(KnownLoginsPath(), error);
  } else if (!ReadKnownLoginsFileText(text, &list)) {
    *line = KnownLoginsIgnoredText(KnownLoginsPath(), "not as this program writes it");
  }
  for (const KnownLogin& login : list)
    AddOlderLogin(&known_logins, login.address_key, login.account);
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

bool ReserveListeners(const std::vector<ListenAddress>& addresses,
                      std::vector<std::string>* problems) {
  MutexLock hold(keeper_lock);
  CloseListeners(&reserved);
  bool all = true;
  for (const ListenAddress& address : addresses) {
    bool held = std::any_of(listeners.begin(), listeners.end(), [&](const ServerListener& l) {
      return SameAddress(l.address, address);
    });
    if (held) continue;
    int handle = -1;
    std::string problem = OpenListenAddress(address, &handle);
    if (!problem.empty()) {
      problems->push_back(std::move(problem));
      all = false;
      continue;
    }
    reserved.push_back(ServerListener{address, handle});
  }
  if (!all) CloseListeners(&reserved);
  return all;
}

ServerStart KeepServer(const std::vector<ListenAddress>& addresses, KeptSettings settings,
                       const KeeperReports& keeper_reports, std::vector<std::string>* problems,
                       std::string* line) {
  std::string late_line;
  std::string known_line;
  {
    MutexLock hold(keeper_lock);
    std::vector<std::string> serving;
    ListenOn(addresses, settings.served.ups_name, problems, &serving);
    if (!keeper_started && listeners.empty() && missing.empty())
      return ServerStart::kNotServing;
    wanted = std::move(settings);
    DropOrphansThatCannotHold();
    KnowAccounts(&known_line);
    uint32_t generation = ++wanted_generation;
    settings_due = state_due = true;
    reports = keeper_reports;
    if (!keeper_started) {
      bool no_thread = false;
      if (int error = StartKeeper(&no_thread)) {
        problems->push_back(NetworkServiceFailedText(error));
        ListenOn({}, "", problems, nullptr);  // nobody would answer them
        missing.clear();
        listen_retry_at = -1;
        return no_thread ? ServerStart::kNoThread : ServerStart::kNotServing;
      }
    }
    if (server_state == ServerState::kRunning && !line->empty()) {
      late_line.swap(taken_line);  // an earlier reload's, still not taken
      taken_line.swap(*line);
      taken_line_generation = generation;
    }
    WakeHandle(wake_handle);
    // Told once the server is on its way: a keeper that could not start serves none.
    problems->insert(problems->end(), serving.begin(), serving.end());
    if (listeners.empty()) return ServerStart::kNotServing;
  }
  if (!known_line.empty()) keeper_reports.log_line(std::move(known_line));
  if (!late_line.empty()) {
    keeper_reports.log_line(std::move(late_line));
    keeper_reports.log_line(kLogNetworkServiceLate);
  }
  return ServerStart::kServing;
}

void WaitForFirstServer(int64_t limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  MutexLock hold(keeper_lock);
  while (keeper_started && !listeners.empty() && taken_generation < wanted_generation &&
         server_state != ServerState::kDown) {
    if (settings_taken.wait_until(hold, deadline) == std::cv_status::timeout) break;
  }
}

void ServerStateChanged() {
  MutexLock hold(keeper_lock);
  if (!keeper_started) return;
  state_due = true;
  WakeHandle(wake_handle);
}

uint32_t WaitedSessions() {
  MutexLock hold(keeper_lock);
  return static_cast<uint32_t>(waited_live.size() + waited_orphans.size());
}

uint32_t WaitForWaitedSessions(int64_t deadline_ms) {
  MutexLock hold(keeper_lock);
  for (;;) {
    size_t waited = waited_live.size() + waited_orphans.size();
    int64_t left = deadline_ms - MonotonicMilliseconds();
    if (waited == 0 || session_wait_woken || left <= 0) break;
    waited_changed.wait_for(hold, std::chrono::milliseconds(left));
  }
  session_wait_woken = false;
  return static_cast<uint32_t>(waited_live.size() + waited_orphans.size());
}

void WakeSessionWait() {
  {
    MutexLock hold(keeper_lock);
    session_wait_woken = true;
  }
  waited_changed.notify_all();
}
