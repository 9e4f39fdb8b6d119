// The daemon's side of the network service: starting it, telling it the monitor's
// state, and letting the secondaries go down before the primary does.
#ifndef TERNOX_CORE_NETWORK_SERVICE_H_
#define TERNOX_CORE_NETWORK_SERVICE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/byte_string.h"
#include "config/listen_address.h"
#include "config/settings.h"
#include "net/requests.h"
#include "net/users_file.h"

// The network service a settings record asks for: the LISTEN addresses, the
// accounts of its users file, the settings served and the TLS certificate and key,
// with what happened in reading them (log texts). Reads the users file, and the
// TLS key and certificate (made the first time TLS is on), when LISTEN is set: any
// thread, with or without DaemonMutex.
struct NetworkPlan {
  std::vector<ListenAddress> addresses;  // none: no network service
  std::vector<UserAccount> accounts;
  ServedSettings served;
  int32_t max_connections = kMostMaxConnections;  // MAX_CONNECTIONS
  std::string certificate_pem;  // both empty: STARTTLS is refused
  std::string key_pem;
  std::vector<std::string> problems;
};
NetworkPlan PlanNetworkService(const SettingsRecord& settings,
                               const ByteString& config_file);

// Start-up, main thread, before the control thread exists: reads the users file,
// opens the listeners and starts the server's keeper thread and process when
// LISTEN is set, logging what could not be done. With LISTEN empty it does
// nothing. Empty, or (not logged) why the keeper's thread could not be made: then
// the daemon cannot serve as configured.
std::string StartNetworkService();

// A reload, before anything of it is in force: true when every LISTEN address of
// `plan` can be listened on (those not listened on yet are opened and held for
// ApplyNetworkService); else the reload is refused as a whole, and `problems` say
// why.
bool ReserveNetworkListeners(const NetworkPlan& plan, std::vector<std::string>* problems);

// A reload, with DaemonMutex held, once the new settings are in force: from now on
// the server serves as `plan` says (started when it did not run, without
// listeners when LISTEN is now empty). Never waits on the server: `reload_line` is
// logged once the server has taken the settings (or with a line saying it has
// not), or at once when no server runs. Logs what could not be done.
void ApplyNetworkService(NetworkPlan plan, ByteString reload_line);

// A forced shutdown (FSD) asked for over the network by `user` from `peer`: handed
// to the control thread inside the process, which carries it out as a -down
// request once it has DaemonMutex and logs who asked. The server is told to show
// FSD. Any thread; never waits for DaemonMutex.
bool ForceShutdownFromNetwork(std::string_view user, std::string_view peer);

// Monitor, once a cycle: logs what the network service had to tell and could not
// log at once. Takes DaemonMutex.
void LogNetworkEvents();

// Monitor, after an event changed the link or power state (DaemonMutex owned).
void PublishMonitorState();
// Monitor, when the UPS reported its battery low.
void PublishBatteryLow();

// Every shutdown, right after its first log line, with DaemonMutex owned: shows
// FSD to the clients, logs who asked when the request came from the network
// (`requested`: a control request), and waits at most HOSTSYNC seconds for the
// logged-in secondaries to log out, logging what happened.
void LetSecondariesGoFirst(bool requested);

#endif  // TERNOX_CORE_NETWORK_SERVICE_H_
