// The primary's network server: one thread and one event loop serve every client.
#ifndef TERNOX_NET_SERVER_H_
#define TERNOX_NET_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/requests.h"
#include "net/tls.h"
#include "net/users_file.h"

constexpr size_t kMostConnections = 256;
constexpr size_t kLongestRequestLine = 1024;
constexpr int64_t kIdleLimitMs = 300 * 1000;

// Milliseconds without a request after which a connection is closed: kIdleLimitMs,
// or $TERNOX_NET_IDLE_SECONDS (1 to 300) for tests. Read by StartServer.
int64_t IdleLimitMs();

// Opens a listener for every entry of LISTEN and, when at least one is open,
// starts the server thread with `accounts` and `tls` (null: no STARTTLS); `force_shutdown` is how an FSD request
// leaves the server (on the server thread, which never takes DaemonMutex). What
// could not be opened is added to `problems` as log texts. Call once, at start-up.
// True when the server runs.
bool StartServer(std::vector<UserAccount> accounts, std::unique_ptr<TlsContext> tls,
                 bool (*force_shutdown)(const Session& asker),
                 std::vector<std::string>* problems);

#endif  // TERNOX_NET_SERVER_H_
