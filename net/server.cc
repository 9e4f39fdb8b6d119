// The server's event loop: listeners, connections with bounded buffers, idle time-outs.
#include "net/server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <new>
#include <unordered_map>

#include "config/config_file.h"
#include "config/listen_address.h"
#include "config/settings.h"
#include "log/log_texts.h"
#include "net/address_key.h"
#include "net/address_slots.h"
#include "net/event_loop.h"
#include "net/known_logins.h"
#include "net/login_guard.h"
#include "net/refusal_log.h"
#include "net/snapshot.h"
#include "net/tls.h"
#include "platform/platform.h"

namespace {

// A request line with its CR LF fits; a longer one fills the buffer without a LF.
constexpr size_t kInputCapacity = kLongestRequestLine + 2;
// Room for many replies; a client that lets it fill up is not reading them.
constexpr size_t kOutputCapacity = 16 * 1024;

// A connection holds buffers of its own only while it needs them: while part of a
// request line waits for the rest, and while replies wait for the peer to take
// them. Otherwise its turn reads into and replies from the shared buffers below,
// and an idle connection holds none.
struct Connection {
  // What a request's turn reads and writes comes first, in the connection's first
  // cache line: in a burst every connection is cold, and each further line it
  // touches costs a miss.
  int handle = -1;
  uint32_t number = 0;  // the session's number in what the daemon is told
  bool waiting_to_write = false;
  bool counted_as_waited = false;
  bool counted_as_logged_in = false;  // and the daemon told of its login
  // With TLS: a request has come over it, so its handshake is done.
  bool heard_over_tls = false;
  // What the slot table was last told the connection does: told again only when
  // it changes, not at every request.
  SlotUse place_use = SlotUse::kIdle;
  size_t input_used = 0;
  size_t output_start = 0;  // bytes before it are sent
  size_t output_end = 0;
  int64_t last_request_ms = 0;
  std::unique_ptr<char[]> own_input;  // kInputCapacity bytes, or none
  std::unique_ptr<char[]> own_output;  // kOutputCapacity bytes, or none
  std::unique_ptr<TlsStream> tls;
  // A login that must wait for its address's delay: no line is read or handled
  // until the timer resumes the connection.
  LoopTimerId resume_timer = kNoLoopTimer;
  std::list<std::unique_ptr<Connection>>::iterator place;  // in `connections`
  // With TLS: the bytes at the front of `output` that still go out in the clear
  // (the reply that grants STARTTLS, and what was queued before it).
  size_t clear_left = 0;
  Session session;
  std::string key;  // the address it is counted by
  std::string waited_as;  // its address and account while it is waited for
  // While its peer is asked whether it still holds the connection (ProbeEarlierSessions).
  LoopTimerId probe_timer = kNoLoopTimer;
};

// All of it belongs to the server process's one thread.
// The buffers of the connection whose turn it is, when it has none of its own: at
// the end of its turn what is left in them moves into buffers of its own (EndTurn).
char shared_input[kInputCapacity];
char shared_output[kOutputCapacity];
EventLoop loop;
std::vector<ServerListener> listeners;
// In the order of their last requests (or of their coming, before any), so that
// the first is the first to fall idle.
std::list<std::unique_ptr<Connection>> connections;
std::vector<UserAccount> accounts;
std::unique_ptr<TlsContext> tls_context;  // null: STARTTLS is refused
ServerReports reports;
LoginGuard login_guard;
RefusalLog refusal_log;
LoopTimerId refusal_timer = kNoLoopTimer;
AddressSlots slots;
RequestServices services;
int64_t idle_limit_ms = kIdleLimitMs;
// Descriptors the clients never get, whatever they do: the process's own (its
// standard ones, channel, readiness set, listeners and the one kept in reserve)
// and room beside them.
constexpr size_t kDescriptorsNotForClients = 32;
// What the descriptor limit leaves for connections, and what is served of it.
size_t descriptors_for_clients = kMostMaxConnections;
size_t most_connections = kMostMaxConnections;
uint32_t last_number = 0;  // the number of the connection taken last
uint32_t logged_in_sessions = 0;
// The connections are looked over for idle ones no earlier than this: the
// earliest moment one of them can have been idle for the limit (requests only
// move it later). kNever while there is no connection, so that a server without
// clients never wakes by itself.
constexpr int64_t kNever = -1;
int64_t next_idle_check = kNever;

uint32_t CountLogins() { return logged_in_sessions; }

char* Input(Connection* connection) {
  return connection->own_input != nullptr ? connection->own_input.get() : shared_input;
}
char* Output(Connection* connection) {
  return connection->own_output != nullptr ? connection->own_output.get() : shared_output;
}

// The end of a connection's turn: what is left of its input and output moves from
// the shared buffers into buffers of its own, and its own that are empty are given
// back. May fail to allocate (std::bad_alloc).
void EndTurn(Connection* connection) {
  if (connection->input_used == 0) {
    connection->own_input.reset();
  } else if (connection->own_input == nullptr) {
    auto own = std::make_unique_for_overwrite<char[]>(kInputCapacity);
    std::memcpy(own.get(), shared_input, connection->input_used);
    connection->own_input = std::move(own);
  }
  size_t pending = connection->output_end - connection->output_start;
  if (pending == 0) {
    connection->own_output.reset();
    connection->output_start = connection->output_end = 0;
  } else if (connection->own_output == nullptr) {
    auto own = std::make_unique_for_overwrite<char[]>(kOutputCapacity);
    std::memcpy(own.get(), shared_output + connection->output_start, pending);
    connection->own_output = std::move(own);
    connection->output_start = 0;
    connection->output_end = pending;
  }
}

void ListClients(std::string* reply, std::string_view ups_name) {
  for (const auto& connection : connections) {
    if (!connection->session.logged_in) continue;
    reply->append("CLIENT ").append(ups_name).append(" ");
    reply->append(connection->session.peer).append("\n");
  }
}

// Waited sessions by address and account (`waited_as`), so that only a login that
// has another beside it looks the connections over.
std::unordered_map<std::string, uint32_t> waited_by_login;

// A login of an account from an address that already has a waited session of it
// may be a secondary that came back while its old connection lingers unclosed (its
// machine restarted, or the network lost its close): that one would hold the
// primary's shutdown until HOSTSYNC. The peers of the earlier sessions are asked
// whether they still hold them; one that does not has its connection end as if
// closed, and one that does (another machine behind the same address) keeps it.
// The questions end once a peer that no longer held its connection would have
// been found out: one that answered them is not asked again.
void OnProbeOver(EventLoop*, void* data) {
  auto* connection = static_cast<Connection*>(data);
  connection->probe_timer = kNoLoopTimer;
  (void)EndPeerProbe(connection->handle);  // it fails only for a connection ending now
}

void ProbeEarlierSessions(const Connection& login) {
  for (const auto& other : connections) {
    if (other.get() == &login || !other->counted_as_waited || other->key != login.key ||
        other->session.username != login.session.username)
      continue;
    if (ProbePeer(other->handle) != 0) continue;  // the old rules hold: idle limit, close
    CancelLoopTimer(&loop, other->probe_timer);
    other->probe_timer = AddLoopTimer(&loop, MonotonicMilliseconds() + PeerProbeMilliseconds(),
                                      OnProbeOver, other.get());
  }
}

void CountWaitedLogin(Connection* connection, bool waited) {
  if (!waited) {
    auto counted = waited_by_login.find(connection->waited_as);
    if (counted != waited_by_login.end() && --counted->second == 0)
      waited_by_login.erase(counted);
    connection->waited_as.clear();
    return;
  }
  try {
    connection->waited_as = connection->key + '\n' + connection->session.username;
    if (++waited_by_login[connection->waited_as] == 1) return;
  } catch (const std::bad_alloc&) {
    connection->waited_as.clear();  // uncounted; the connections are looked over now
  }
  ProbeEarlierSessions(*connection);
}

// Tells the daemon of every session its shutdown must wait for, as it begins and
// ends (the daemon keeps its own record of them), and of every login and logout.
void UpdateWaited(Connection* connection) {
  if (connection->session.logged_in != connection->counted_as_logged_in) {
    connection->counted_as_logged_in = connection->session.logged_in;
    logged_in_sessions += connection->session.logged_in ? 1 : -1;
    reports.session_changed(connection->session.logged_in, connection->session.username,
                            connection->session.peer);
  }
  bool waited = connection->session.logged_in && !connection->session.claimed_primary;
  if (waited == connection->counted_as_waited) return;
  connection->counted_as_waited = waited;
  reports.waited_session(connection->number, waited, waited && connection->session.tls,
                         waited ? connection->session.username : std::string());
  CountWaitedLogin(connection, waited);
}

void CloseClient(Connection* connection) {
  CancelLoopTimer(&loop, connection->resume_timer);
  CancelLoopTimer(&loop, connection->probe_timer);
  UnwatchHandle(&loop, connection->handle);
  CloseConnection(connection->handle);
  LeavePlace(&slots, connection);
  connection->session.logged_in = false;
  UpdateWaited(connection);
  connections.erase(connection->place);
  if (connections.empty()) next_idle_check = kNever;
}

void OnClientReady(EventLoop*, int, void* data, bool readable, bool writable);
void OutOfMemory();
bool Flush(Connection* connection);
bool HandleLines(Connection* connection);
bool HandleTlsInput(Connection* connection);

// ---- Wrong passwords -------------------------------------------------------------

// The account a login is for, as the guard and the log count it: the name when an
// account has it, else empty (every other name).
std::string AccountOfLogin(const Session& session) {
  if (!session.username_set) return std::string();
  for (const UserAccount& account : accounts) {
    if (account.name == session.username) return account.name;
  }
  return std::string();
}

void OnRefusalTimer(EventLoop*, void*);

// Hands the due lines on, and wakes for the next ones.
void TellRefusals(const std::vector<RefusalLine>& due) {
  for (const RefusalLine& line : due) reports.refused_logins(line);
  int64_t next = NextRefusalLineMs(refusal_log);
  CancelLoopTimer(&loop, refusal_timer);
  refusal_timer = next < 0 ? kNoLoopTimer : AddLoopTimer(&loop, next, OnRefusalTimer, nullptr);
}

void OnRefusalTimer(EventLoop*, void*) {
  refusal_timer = kNoLoopTimer;
  std::vector<RefusalLine> due;
  TakeDueRefusals(&refusal_log, MonotonicMilliseconds(), &due);
  TellRefusals(due);
}

// Until when the login request in `line` must wait; 0 when it need not (or the
// line is no login request, or one with no password to judge).
int64_t LoginWaitsUntil(const Connection& connection, const char* line, size_t length,
                        int64_t now) {
  const Session& session = connection.session;
  if (session.logged_in || !session.username_set || !session.password_set ||
      !JudgesPassword(session, services.settings, line, length))
    return 0;
  return LoginTurn(&login_guard, connection.key, AccountOfLogin(session), now);
}

void TakeLoginResult(Connection* connection, int64_t now) {
  Session& session = connection->session;
  LoginResult result = session.last_login;
  session.last_login = LoginResult::kNone;
  if (result == LoginResult::kNone) return;
  std::string account = AccountOfLogin(session);
  bool judged = session.username_set && session.password_set;
  if (judged && result != LoginResult::kNoRoom)
    LoginJudged(&login_guard, connection->key, account, result == LoginResult::kAccepted,
                now);
  if (result == LoginResult::kAccepted) {
    const std::string& key = connection->key;
    SetAddressKnown(&slots, key, IsKnownAddress(login_guard.known, key));
    return;
  }
  std::vector<RefusalLine> due;
  CountRefusal(&refusal_log,
               result == LoginResult::kNoRoom ? RefusalKind::kAddressFull
                                              : RefusalKind::kLogin,
               account, session.peer, now, &due);
  if (!due.empty()) TellRefusals(due);
}

bool Paused(const Connection& connection) {
  return connection.resume_timer != kNoLoopTimer;
}

// Tells the slot table what the connection is doing now: a TLS handshake, a login
// under way or waiting for its turn keep it busy.
void UpdatePlace(Connection* connection) {
  const Session& session = connection->session;
  bool busy = (connection->tls != nullptr && !connection->heard_over_tls) ||
              Paused(*connection) || session.username_set || session.password_set;
  SlotUse use = session.logged_in ? SlotUse::kLoggedIn
                : busy              ? SlotUse::kBusy
                                    : SlotUse::kIdle;
  if (use == connection->place_use) return;
  SetPlaceUse(&slots, connection, use);
  connection->place_use = use;
}

// A session never gives way, so when it was last heard from is only kept for a
// connection without a login.
void Heard(Connection* connection) {
  if (!connection->session.logged_in) HeardFrom(&slots, connection);
}

void Resume(Connection* connection) {
  connection->resume_timer = kNoLoopTimer;
  if (WatchHandle(&loop, connection->handle, true, connection->waiting_to_write,
                  OnClientReady, connection) != 0)
    return CloseClient(connection);
  if (!HandleLines(connection)) return;
  if (connection->tls != nullptr && !HandleTlsInput(connection)) return;
  if (!Flush(connection)) return CloseClient(connection);
  EndTurn(connection);
}

// A connection that an allocation failed for is closed (if it is not already).
void CloseForWantOfMemory(Connection* connection) {
  bool open = std::any_of(connections.begin(), connections.end(),
                          [connection](const auto& c) { return c.get() == connection; });
  if (open) CloseClient(connection);
  OutOfMemory();
}

void OnResume(EventLoop*, void* data) {
  auto* connection = static_cast<Connection*>(data);
  try {
    Resume(connection);
  } catch (const std::bad_alloc&) {
    CloseForWantOfMemory(connection);
  }
}

// Stops reading and handling the connection's lines until `until`. Until then it
// is watched only to see a client that gives up and closes, so that one that waits
// for nothing holds no place.
bool Pause(Connection* connection, int64_t until) {
  connection->resume_timer = AddLoopTimer(&loop, until, OnResume, connection);
  UpdatePlace(connection);
  return WatchHandle(&loop, connection->handle, true, connection->waiting_to_write,
                     OnClientReady, connection) == 0;
}

// A paused connection became readable: closed by its client, or more bytes that
// wait in the socket until the pause ends.
void ServePaused(Connection* connection) {
  if (PeerHasClosed(connection->handle)) return CloseClient(connection);
  if (WatchHandle(&loop, connection->handle, false, connection->waiting_to_write,
                  OnClientReady, connection) != 0)
    CloseClient(connection);
}

// Sends bytes of the output buffer in the clear, at most `most`; false when the
// connection failed.
bool SendClear(Connection* connection, size_t most) {
  while (most > 0 && connection->output_start < connection->output_end) {
    size_t sent = 0;
    int error = SendBytes(connection->handle, Output(connection) + connection->output_start,
                          std::min(most, connection->output_end - connection->output_start),
                          &sent);
    if (error == EAGAIN) break;
    if (error != 0) return false;
    connection->output_start += sent;
    most -= sent;
    if (connection->clear_left > 0) connection->clear_left -= sent;
  }
  return true;
}

// With TLS: replies become records once the clear part is out and the handshake is
// done, while what waits for the peer is less than the output buffer holds (so that
// a client that does not read fills the buffer as it would without TLS); then the
// records go out as far as the peer takes them.
bool SendThroughTls(Connection* connection) {
  TlsStream* tls = connection->tls.get();
  if (connection->clear_left > 0) return true;
  while (connection->output_start < connection->output_end &&
         tls->Output().size() < kOutputCapacity) {
    size_t taken = 0;
    TlsResult result =
        tls->Write(Output(connection) + connection->output_start,
                   connection->output_end - connection->output_start, &taken);
    if (result == TlsResult::kWantMore) break;  // the handshake is not done yet
    if (result != TlsResult::kOk) return false;
    connection->output_start += taken;
  }
  for (;;) {
    std::string_view records = tls->Output();
    if (records.empty()) return true;
    size_t sent = 0;
    int error = SendBytes(connection->handle, records.data(), records.size(), &sent);
    if (error == EAGAIN) return true;
    if (error != 0) return false;
    tls->Consume(sent);
  }
}

// Sends what the peer takes now. False when the connection failed.
bool Flush(Connection* connection) {
  if (connection->tls == nullptr) {
    if (!SendClear(connection, kOutputCapacity)) return false;
  } else if (!SendClear(connection, connection->clear_left) ||
             !SendThroughTls(connection)) {
    return false;
  }
  if (connection->output_start == connection->output_end) {
    connection->output_start = connection->output_end = 0;
  }
  bool pending = connection->output_end > 0 ||
                 (connection->tls != nullptr && !connection->tls->Output().empty());
  if (pending != connection->waiting_to_write) {
    connection->waiting_to_write = pending;
    if (WatchHandle(&loop, connection->handle, !Paused(*connection), pending,
                    OnClientReady, connection) != 0)
      return false;
  }
  return true;
}

// Queues `reply`; false when it does not fit even after sending what can be sent:
// the client does not read, and is not waited for.
bool Queue(Connection* connection, const std::string& reply) {
  if (kOutputCapacity - connection->output_end < reply.size()) {
    if (!Flush(connection)) return false;
    if (connection->output_start > 0) {
      size_t pending = connection->output_end - connection->output_start;
      std::memmove(Output(connection), Output(connection) + connection->output_start,
                   pending);
      connection->output_start = 0;
      connection->output_end = pending;
    }
    if (kOutputCapacity - connection->output_end < reply.size()) return false;
  }
  std::memcpy(Output(connection) + connection->output_end, reply.data(), reply.size());
  connection->output_end += reply.size();
  return true;
}

// A last reply, sent as far as the peer takes it at once, then the close.
void CloseWith(Connection* connection, const std::string& reply) {
  // Closed either way.
  if (Queue(connection, reply) && Flush(connection) && connection->tls != nullptr) {
    connection->tls->Close();
    (void)Flush(connection);
  }
  CloseClient(connection);
}

// After the reply that grants STARTTLS: that reply and those before it go out in the
// clear, and every byte after the request line belongs to the TLS handshake (never
// to a request of the clear session). False when the connection has been closed.
bool BeginTls(Connection* connection, size_t handshake_start) {
  connection->clear_left = connection->output_end - connection->output_start;
  connection->tls = TlsStream::Start(tls_context.get(), true);
  bool started = connection->tls != nullptr &&
                 connection->tls->Put(Input(connection) + handshake_start,
                                      connection->input_used - handshake_start);
  connection->input_used = 0;
  connection->session.tls = true;
  UpdatePlace(connection);
  if (!started) CloseClient(connection);
  return started;
}

// Handles every complete line in the input buffer. False when the connection has
// been closed.
bool HandleLines(Connection* connection) {
  size_t start = 0;
  std::string reply;
  for (;;) {
    char* line = Input(connection) + start;
    size_t available = connection->input_used - start;
    char* end = static_cast<char*>(std::memchr(line, '\n', available));
    if (end == nullptr) break;
    size_t length = static_cast<size_t>(end - line);
    size_t next = start + length + 1;
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length > kLongestRequestLine) {
      CloseWith(connection, "ERR INVALID-ARGUMENT\n");
      return false;
    }
    int64_t now = MonotonicMilliseconds();
    if (int64_t until = LoginWaitsUntil(*connection, line, length, now)) {
      if (!Pause(connection, until)) {
        CloseClient(connection);
        return false;
      }
      break;  // the line stays in the buffer until then
    }
    start = next;
    connection->last_request_ms = now;
    connections.splice(connections.end(), connections, connection->place);
    reply.clear();
    HandleRequestLine(&connection->session, line, length, services, &reply);
    TakeLoginResult(connection, now);
    UpdateWaited(connection);
    UpdatePlace(connection);
    if (connection->session.close_after_reply) {
      CloseWith(connection, reply);
      return false;
    }
    if (!Queue(connection, reply)) {
      CloseClient(connection);
      return false;
    }
    if (connection->session.start_tls) {
      connection->session.start_tls = false;
      return BeginTls(connection, start);
    }
  }
  size_t rest = connection->input_used - start;
  if (start > 0 && rest > 0)
    std::memmove(Input(connection), Input(connection) + start, rest);
  connection->input_used = rest;
  if (rest == kInputCapacity && !Paused(*connection)) {
    CloseWith(connection, "ERR INVALID-ARGUMENT\n");
    return false;
  }
  return true;
}

// With TLS: every request the records received so far hold. False when the
// connection has been closed.
bool HandleTlsInput(Connection* connection) {
  for (;;) {
    if (Paused(*connection)) return true;  // the records wait in the stream
    size_t count = 0;
    TlsResult result =
        connection->tls->Read(Input(connection) + connection->input_used,
                              kInputCapacity - connection->input_used, &count);
    if (result == TlsResult::kWantMore) return true;
    if (result != TlsResult::kOk) {
      // The client ended TLS or broke it: what is queued for it (the grant of
      // STARTTLS, an alert) goes as far as it takes it at once.
      (void)Flush(connection);
      CloseClient(connection);
      return false;
    }
    connection->input_used += count;
    if (!connection->heard_over_tls) {
      connection->heard_over_tls = true;
      UpdatePlace(connection);
    }
    if (!HandleLines(connection)) return false;
  }
}

// Reads what the peer sent and handles its requests. False when the connection
// has been closed.
bool TakeInput(Connection* connection) {
  size_t count = 0;
  if (connection->tls == nullptr) {
    int error =
        ReceiveBytes(connection->handle, Input(connection) + connection->input_used,
                     kInputCapacity - connection->input_used, &count);
    if (error == EAGAIN) return true;
    if (error != 0 || count == 0) {
      CloseClient(connection);
      return false;
    }
    Heard(connection);
    connection->input_used += count;
    if (!HandleLines(connection)) return false;
    // STARTTLS: the handshake may have come with it.
    return connection->tls == nullptr || HandleTlsInput(connection);
  }
  char records[4096];
  int error = ReceiveBytes(connection->handle, records, sizeof records, &count);
  if (error == EAGAIN) return true;
  if (error != 0 || count == 0) {
    CloseClient(connection);
    return false;
  }
  Heard(connection);
  if (!connection->tls->Put(records, count)) {
    CloseClient(connection);
    return false;
  }
  return HandleTlsInput(connection);
}

void ServeReady(Connection* connection, bool readable, bool writable) {
  if (writable && !Flush(connection)) return CloseClient(connection);
  if (readable && Paused(*connection)) return ServePaused(connection);
  if (readable) {
    if (!TakeInput(connection)) return;
    if (!Flush(connection)) return CloseClient(connection);
  }
  EndTurn(connection);
}

void OnClientReady(EventLoop*, int, void* data, bool readable, bool writable) {
  auto* connection = static_cast<Connection*>(data);
  try {
    ServeReady(connection, readable, writable);
  } catch (const std::bad_alloc&) {
    CloseForWantOfMemory(connection);
  }
}

// Whether a new connection from the address `key` may be served: within what an
// address may hold, and with the table full, another connection without a login
// gives way for it (see address_slots.h for which).
bool MakeRoomFor(const std::string& key) {
  if (!AddressMayConnect(slots, key)) return false;
  if (connections.size() < most_connections) return true;
  SlotHolder leaving = GiveWay(&slots, MonotonicMilliseconds());
  if (leaving == nullptr) return false;
  // The holders are the connections of the table.
  CloseClient(const_cast<Connection*>(static_cast<const Connection*>(leaving)));
  return true;
}

void OnListenerReady(EventLoop*, int listener, void*, bool, bool);

// Out of descriptors or memory, accepting fails at once however often it is tried:
// the listeners rest for a while instead, and connections wait in their backlog.
constexpr int64_t kListenersRestMs = 250;
LoopTimerId listeners_rest = kNoLoopTimer;

bool OutOfResources(int accept_error) {
  return accept_error == EMFILE || accept_error == ENFILE || accept_error == ENOBUFS ||
         accept_error == ENOMEM;
}

void RestListeners();

void OnListenersRested(EventLoop*, void*) {
  listeners_rest = kNoLoopTimer;
  for (const ServerListener& listener : listeners) {
    if (WatchHandle(&loop, listener.handle, true, false, OnListenerReady, nullptr) != 0)
      return RestListeners();  // no memory for the watch either: later
  }
}

void RestListeners() {
  // The timer first: when it cannot be had, the listeners stay as they are.
  LoopTimerId rest = AddLoopTimer(&loop, MonotonicMilliseconds() + kListenersRestMs,
                                  OnListenersRested, nullptr);
  CancelLoopTimer(&loop, listeners_rest);
  listeners_rest = rest;
  for (const ServerListener& listener : listeners) UnwatchHandle(&loop, listener.handle);
}

// Allocations failed: told at most once a minute, and no connection is taken for a
// while, so that the memory that is left goes to those being served.
int64_t out_of_memory_told_ms = 0;
bool out_of_memory_told = false;

void OutOfMemory() {
  try {
    RestListeners();
  } catch (const std::bad_alloc&) {
    // No timer to wake them: the listeners go on being watched.
  }
  int64_t now = MonotonicMilliseconds();
  if (out_of_memory_told && now - out_of_memory_told_ms < kOutOfMemoryLogIntervalMs)
    return;
  try {
    reports.out_of_memory();
  } catch (const std::bad_alloc&) {
    return;  // told at the next failure
  }
  out_of_memory_told = true;
  out_of_memory_told_ms = now;
}

// Takes the connection `handle` from `peer` into the table. False when it was
// refused (and closed).
bool TakeConnection(int handle, const std::string& peer) {
  std::string key = AddressKey(peer);
  if (!MakeRoomFor(key)) {
    CloseConnection(handle);
    return false;
  }
  auto connection = std::make_unique<Connection>();
  connection->handle = handle;
  connection->number = ++last_number;
  connection->last_request_ms = MonotonicMilliseconds();
  connection->session.peer = peer;
  connection->key = key;
  if (WatchHandle(&loop, handle, true, false, OnClientReady, connection.get()) != 0) {
    CloseConnection(handle);
    return false;
  }
  if (next_idle_check == kNever)
    next_idle_check = connection->last_request_ms + idle_limit_ms;
  Connection* taken = connection.get();
  connections.push_back(std::move(connection));
  taken->place = std::prev(connections.end());
  try {
    TakePlace(&slots, taken, taken->key, taken->last_request_ms,
              IsKnownAddress(login_guard.known, taken->key));
  } catch (const std::bad_alloc&) {
    CloseClient(taken);  // closed here: the caller must not close it again
    OutOfMemory();
    return false;
  }
  return true;
}

void OnListenerReady(EventLoop*, int listener, void*, bool, bool) {
  for (;;) {
    int handle = -1;
    try {
      std::string peer;
      int error = AcceptConnection(listener, &handle, &peer);
      if (error == EAGAIN) return;
      if (OutOfResources(error)) return RestListeners();
      // Otherwise that connection is gone; take the next one.
      if (error == 0) TakeConnection(handle, peer);
    } catch (const std::bad_alloc&) {
      bool taken = std::any_of(connections.begin(), connections.end(),
                               [handle](const auto& c) { return c->handle == handle; });
      if (handle >= 0 && !taken) {
        UnwatchHandle(&loop, handle);
        CloseConnection(handle);
      }
      return OutOfMemory();
    }
  }
}

void CloseIdleConnections(int64_t now) {
  if (next_idle_check == kNever || now < next_idle_check) return;
  // In the order of their last requests: those that fell idle are the first.
  while (!connections.empty() &&
         connections.front()->last_request_ms + idle_limit_ms <= now)
    CloseClient(connections.front().get());
  next_idle_check = connections.empty()
                        ? kNever
                        : connections.front()->last_request_ms + idle_limit_ms;
}

bool ForceShutdown(const Session& asker) { return reports.force_shutdown(asker); }

bool RoomForSessionOf(const Session& session) {
  return RoomForSession(slots, AddressKey(session.peer));
}

// Listens on `next` and on nothing else: the handles of before are closed (the
// daemon holds its own, so a listener kept is the same socket, its waiting
// connections with it).
void ListenOn(std::vector<ServerListener> next) {
  for (const ServerListener& listener : listeners) {
    UnwatchHandle(&loop, listener.handle);
    CloseConnection(listener.handle);
  }
  listeners = std::move(next);  // nothing to allocate: every handle is held
  // While the listeners rest, the new ones rest too; a listener that cannot be
  // watched now (no memory) makes them rest.
  if (listeners_rest == kNoLoopTimer) OnListenersRested(&loop, nullptr);
}

// A logged-in session stays open only while its account, with that password, is in
// the accounts and its connection meets the TLS the settings require; its role is
// the account's role now. One that no longer holds is closed, never left open and
// uncounted: its secondary logs in anew, or is seen to fail.
void CheckLoginsAgain() {
  std::vector<Connection*> all;
  for (const auto& connection : connections) all.push_back(connection.get());
  for (Connection* connection : all) {
    Session& session = connection->session;
    if (!session.logged_in) continue;
    const UserAccount* account = FindAccount(accounts, session.username, session.password);
    bool holds = account != nullptr &&
                 (services.settings.tls != TlsMode::kRequired || session.tls);
    if (!holds) {
      CloseClient(connection);
      continue;
    }
    session.primary_role = account->primary;
    UpdateWaited(connection);
    UpdatePlace(connection);
  }
}

}  // namespace

int64_t IdleLimitMs() {
  std::string text = PlainEnvironmentValue("TERNOX_NET_IDLE_SECONDS");
  int32_t seconds = 0;
  if (!ParseConfigNumber(ByteString(text), &seconds) || seconds < 1 ||
      seconds > kIdleLimitMs / 1000)
    return kIdleLimitMs;
  return int64_t{seconds} * 1000;
}

int OpenServer(const ServerReports& server_reports) {
  reports = server_reports;
  size_t descriptors =
      RaiseDescriptorLimit(size_t{kMostMaxConnections} + kDescriptorsNotForClients);
  descriptors_for_clients = descriptors > kDescriptorsNotForClients
                                ? descriptors - kDescriptorsNotForClients
                                : 1;
  most_connections = descriptors_for_clients;
  services = RequestServices{ReadUpsSnapshot, &accounts,    CountLogins,
                             ListClients,     ForceShutdown, ServedSettings{},
                             false,           RoomForSessionOf};
  return CreateEventLoop(&loop);
}

int WatchServerHandle(int handle, ReadyCallback callback) {
  return WatchHandle(&loop, handle, true, false, callback, nullptr);
}

void PutServerSettings(ServerSettings next) {
  bool listens = !next.listeners.empty();
  ListenOn(std::move(next.listeners));
  if (!listens) {
    while (!connections.empty()) CloseClient(connections.back().get());
  }
  accounts = std::move(next.accounts);
  std::vector<std::string> names;
  for (const UserAccount& account : accounts) names.push_back(account.name);
  SetKnownAccounts(&login_guard.known, names);
  RefreshKnownAddresses(&slots, login_guard.known);
  // Sessions already in TLS keep theirs: a stream holds its own reference.
  tls_context = std::move(next.tls);
  services.settings = std::move(next.served);
  services.tls_offered = tls_context != nullptr;
  idle_limit_ms = next.idle_limit_ms;
  if (!connections.empty())
    next_idle_check = connections.front()->last_request_ms + idle_limit_ms;
  // Connections beyond a lowered limit stay open: each newcomer then takes the place
  // of the oldest without a login, or is closed.
  most_connections = std::min<size_t>(next.max_connections, descriptors_for_clients);
  CheckLoginsAgain();
}

void PutKnownLogin(const KnownLogin& login) {
  AddOlderLogin(&login_guard.known, login.address_key, login.account);
  SetAddressKnown(&slots, login.address_key,
                  IsKnownAddress(login_guard.known, login.address_key));
}

void ServeClients() {
  for (;;) {
    int64_t timeout = kNever;
    if (next_idle_check != kNever) {
      timeout = std::max<int64_t>(0, next_idle_check - MonotonicMilliseconds());
    }
    // A failed wait (no memory for the kernel's list) is tried again after a pause,
    // as is a round that an allocation failed in (a timer's).
    try {
      if (RunEventLoopOnce(&loop, timeout) != 0) SleepMilliseconds(100);
      CloseIdleConnections(MonotonicMilliseconds());
    } catch (const std::bad_alloc&) {
      OutOfMemory();
      SleepMilliseconds(100);
    }
  }
}
