// The primary's network server: one event loop in a process of its own serves every
// client.
#ifndef TERNOX_NET_SERVER_H_
#define TERNOX_NET_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/listen_address.h"
#include "config/settings.h"
#include "net/event_loop.h"
#include "net/known_logins.h"
#include "net/refusal_log.h"
#include "net/requests.h"
#include "net/tls.h"
#include "net/users_file.h"

constexpr int64_t kIdleLimitMs = 300 * 1000;
// Allocations that fail are told at most this often, by the server and again by
// the daemon, whatever the server says.
constexpr int64_t kOutOfMemoryLogIntervalMs = 60 * 1000;

// Milliseconds without a request after which a connection is closed: kIdleLimitMs,
// or $TERNOX_NET_IDLE_SECONDS (1 to 300) for tests. Read by the daemon, which
// sends it to the server.
int64_t IdleLimitMs();

// A listening socket the daemon opened, and its address.
struct ServerListener {
  ListenAddress address;
  int handle;
};

// What the server serves by, as the daemon sent it: the server never reads the
// settings record.
struct ServerSettings {
  std::vector<ServerListener> listeners;  // the server's to close from now on
  std::vector<UserAccount> accounts;
  ServedSettings served;
  std::unique_ptr<TlsContext> tls;  // null: STARTTLS is refused
  int64_t idle_limit_ms = kIdleLimitMs;
  // Connections served at once (fewer when the descriptors leave less room).
  uint32_t max_connections = kMostMaxConnections;
};

// What leaves the server, called on its thread; each hands its news on and returns.
struct ServerReports {
  // An FSD request, handed on as a -down request; false when that failed.
  bool (*force_shutdown)(const Session& asker);
  // Logins were refused: a line for the log, at most one a minute for each account
  // and kind, and one for every other name together.
  void (*refused_logins)(const RefusalLine& line);
  // Allocations failed: the connections concerned were closed. Called at most once a
  // minute; may fail to allocate in turn (std::bad_alloc).
  void (*out_of_memory)();
  // The session numbered `session` (in TLS or not) logged in as `account` and is
  // now waited for by the primary's shutdown (`waited`), or no longer is (it logged
  // out, its connection closed, or it claimed the primary's role).
  void (*waited_session)(uint32_t session, bool waited, bool tls, const std::string& account);
  // The session of `account` from `address` logged in, or (logged in) ended.
  void (*session_changed)(bool logged_in, const std::string& account,
                          const std::string& address);
};

// The server process, once, before anything else here and before its sandbox:
// raises its descriptor limit to what the most connections any settings can ask
// for need (it cannot be raised later), and makes the event loop, which hands on
// what it must tell through `reports`. 0, or the error.
int OpenServer(const ServerReports& reports);
// Watches one more handle of the server process's own (its channel) in the loop.
int WatchServerHandle(int handle, ReadyCallback callback);
// The first settings and each reload's: the server listens on these listeners and
// on no other (with none, it closes every connection too), and the accounts,
// served settings and TLS hold for every request it reads after; a logged-in
// session whose login no longer holds (its account or password gone, or TLS now
// required on a connection without it) is closed; the others survive, with their
// account's role as it is now. May
// fail to allocate (std::bad_alloc), with the settings in force only in part.
void PutServerSettings(ServerSettings settings);
// A pair of the list of known logins the daemon hands a new server (newest first),
// after its first settings: taken as older than those the server has.
void PutKnownLogin(const KnownLogin& login);
// Runs the event loop for good.
[[noreturn]] void ServeClients();

#endif  // TERNOX_NET_SERVER_H_
