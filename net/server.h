// The primary's network server: one thread and one event loop serve every client.
#ifndef TERNOX_NET_SERVER_H_
#define TERNOX_NET_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/listen_address.h"
#include "net/requests.h"
#include "net/tls.h"
#include "net/users_file.h"

// Connections served at once (fewer when the descriptor limit leaves less room).
constexpr size_t kMostConnections = 256;
// Connections without a login one address may hold at once.
constexpr size_t kMostWithoutLoginPerAddress = 32;
constexpr int64_t kIdleLimitMs = 300 * 1000;

// Milliseconds without a request after which a connection is closed: kIdleLimitMs,
// or $TERNOX_NET_IDLE_SECONDS (1 to 300) for tests. Read by StartServer.
int64_t IdleLimitMs();

// What the server serves by, made from the settings by the daemon: the server
// never reads the settings record.
struct ServerSettings {
  std::vector<ListenAddress> addresses;
  std::vector<UserAccount> accounts;
  ServedSettings served;
  std::unique_ptr<TlsContext> tls;  // null: STARTTLS is refused
};

// How long a reload waits for the server thread to take its settings.
constexpr int64_t kReconfigureLimitMs = 2000;

// What leaves the server, called on the server thread, which must never wait (nor
// take DaemonMutex): each hands its news on and returns.
struct ServerReports {
  // An FSD request, handed on as a -down request; false when that failed.
  bool (*force_shutdown)(const Session& asker);
  // Logins from `address` were refused, `in_a_row` of them since its last
  // accepted one. Called at most once a minute per address.
  void (*refused_logins)(const std::string& address, uint32_t in_a_row);
  // Allocations failed: the connections concerned were closed. Called at most once a
  // minute; may fail to allocate in turn (std::bad_alloc).
  void (*out_of_memory)();
};

// Opens a listener for every address and, when at least one is open, starts the
// server thread, which hands on what it must tell through `reports`. What could not
// be opened or started is added to `problems` as log texts. Once it runs, new
// settings go through ReconfigureServer.
enum class ServerStart {
  kServing,
  kNotServing,  // no address, or none could be listened on
  kNoThread,  // the server thread could not be made (the last problem); no listener
              // is left open
};
ServerStart StartServer(ServerSettings settings, const ServerReports& reports,
                        std::vector<std::string>* problems);
bool ServerRuns();

// A reload, while the server runs: the server thread listens on the new addresses
// and no longer on the others (with none, it closes every connection too), and
// the accounts, served settings and TLS hold for every request it reads after; a
// logged-in session whose account or password is gone is logged out. Returns once
// the server thread has done it, with what could not be opened added to
// `problems`; false when it did not within kReconfigureLimitMs (it does so at its
// next turn). Called by one thread at a time.
bool ReconfigureServer(ServerSettings settings, std::vector<std::string>* problems);

#endif  // TERNOX_NET_SERVER_H_
