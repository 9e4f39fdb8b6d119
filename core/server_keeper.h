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

// A reload's LISTEN, before anything of the reload is in force: every one of
// `addresses` that is not listened on yet is opened and held for the KeepServer
// that follows. False when any cannot be (its problem in `problems`): then nothing
// of it is held, and the reload is to be refused as a whole. Main thread, one at a
// time with KeepServer.
bool ReserveListeners(const std::vector<ListenAddress>& addresses,
                      std::vector<std::string>* problems);

// From now on the server listens on every one of `addresses` and on nothing else
// (the keeper opens new listeners, taking those ReserveListeners holds, and closes
// those of addresses no longer listed) and serves by `settings`. An address that
// cannot be listened on goes to `problems` and is tried again every 30 s. The first
// call starts the keeper's thread, and the server once a listener is open. Never
// waits on the server: while one runs, `*taken_line` (when not empty) is taken
// from the caller and logged once the server has the settings in force, or, with
// a line saying so, when it is replaced for not taking them within 2 s; while none
// runs the next one starts with them, and `*taken_line` is left to the caller.
// Main thread at start-up, or a reload with DaemonMutex held; one thread at a time.
enum class ServerStart {
  kServing,     // a listener is open
  kNotServing,  // no address, or none could be listened on yet, or the keeper's
                // handles could not be made (a problem)
  kNoThread,    // the keeper's thread could not be made (the last problem); no
                // listener is left open
};
ServerStart KeepServer(const std::vector<ListenAddress>& addresses, KeptSettings settings,
                       const KeeperReports& reports, std::vector<std::string>* problems,
                       std::string* taken_line);

// Start-up, after the first KeepServer: waits at most `limit_ms` for the first
// server to serve (or to have failed), so that the daemon's other threads start
// after it. Main thread.
void WaitForFirstServer(int64_t limit_ms);

// The sessions the primary's shutdown waits for, by the keeper's own record: those
// the server said logged in and have not ended, and, for a server that ended, each
// of its sessions until its account logs in again (and then until that session
// ends). Any thread.
uint32_t WaitedSessions();
// Waits until no session is waited for, the monotonic `deadline_ms` has come, or
// WakeSessionWait was called since the last return; returns WaitedSessions(). The
// shutdown's thread.
uint32_t WaitForWaitedSessions(int64_t deadline_ms);
// Ends the wait above early (there is news for the log). Any thread.
void WakeSessionWait();

// The UPS state (the snapshot) changed: the server is sent it promptly. Any
// thread; never waits.
void ServerStateChanged();

#endif  // TERNOX_CORE_SERVER_KEEPER_H_
