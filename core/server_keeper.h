// The daemon's keeper of its network server process: a thread of its own that
// starts the process, sends it its settings, listeners and the UPS state, reads
// what it reports, and starts it again when it ends.
#ifndef TERNOX_CORE_SERVER_KEEPER_H_
#define TERNOX_CORE_SERVER_KEEPER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "config/listen_address.h"
#include "net/requests.h"
#include "net/server.h"
#include "net/users_file.h"

// What the server is to serve by, beside its listeners.
struct KeptSettings {
  std::vector<UserAccount> accounts;
  ServedSettings served;
  std::string certificate_pem;  // both empty: no TLS
  std::string key_pem;
  int64_t idle_limit_ms = kIdleLimitMs;
  int32_t max_connections = kMostMaxConnections;
};

// What the keeper hands on, on its own thread; neither may wait.
struct KeeperReports {
  // An FSD request of `account`, an account with the primary role in the settings
  // the server serves by, from `address`; false when it could not be handed on.
  // Once one has been, no other is.
  bool (*force_shutdown)(const std::string& account, const std::string& address);
  // A line for the log.
  void (*log_line)(std::string text);
};

// From now on the server listens on every one of `addresses` and on nothing else
// (the keeper opens new listeners and closes those of addresses no longer listed;
// what cannot be opened goes to `problems`) and serves by `settings`. The first
// call that has a listener starts the keeper and the server; before it, nothing
// is started. `*late` is set when a running server did not say within `limit_ms`
// that it has them in force (it takes them at its next turn); while no server
// runs, the next one starts with them, and this returns at once. Main thread at
// start-up, or a reload with DaemonMutex held; one thread at a time.
enum class ServerStart {
  kServing,     // a listener is open
  kNotServing,  // no address, or none could be listened on, or the keeper's
                // handles could not be made (a problem)
  kNoThread,    // the keeper's thread could not be made (the last problem); no
                // listener is left open
};
ServerStart KeepServer(const std::vector<ListenAddress>& addresses, KeptSettings settings,
                       const KeeperReports& reports, int64_t limit_ms,
                       std::vector<std::string>* problems, bool* late);

// The UPS state (the snapshot) changed: the server is sent it promptly. Any
// thread; never waits.
void ServerStateChanged();

#endif  // TERNOX_CORE_SERVER_KEEPER_H_
