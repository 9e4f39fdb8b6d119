// The settings record. Its keys, defaults and readers are the rows of
// config/settings_table.h.
#ifndef TERNOX_CONFIG_SETTINGS_H_
#define TERNOX_CONFIG_SETTINGS_H_

#include <cstdint>

#include "base/byte_string.h"

struct SettingsRecord {
  ByteString PORT;
  int32_t SHUTDOWN_DELAY;  // seconds
  ByteString EXEC_DOWN;
  ByteString EXEC_NOPOWER;
  ByteString EXEC_POWER;
  ByteString EXEC_CONNECTION_LOST;
  ByteString EXEC_CONNECTION_OK;
  ByteString LOG_NAME;
  bool QUIET;
  bool POPUP_MSG;
  bool HARD_SHUTDOWN;
  int32_t HOOK_TIMEOUT;  // seconds a hook may run; 0: no limit
  // Serving the UPS over the network, and following a served one.
  ByteString LISTEN;  // addresses to serve on; empty: no network service
  ByteString UPS_NAME;
  ByteString USERS_FILE;  // empty: TERNOX.USERS beside the configuration file
  int32_t HOSTSYNC;       // seconds to wait for secondaries to log out
  int32_t MAX_CONNECTIONS;  // connections the server holds at once
  bool ANONYMOUS_READ;
  ByteString TLS;  // off, on or required (TlsModeOf)
  ByteString TLS_CERTIFICATE;
  ByteString TLS_KEY;
  ByteString NETWORK_USER;
  ByteString NETWORK_PASSWORD;  // never logged or shown
  ByteString NETWORK_TLS;       // off, on or required (TlsModeOf)
  ByteString NETWORK_FINGERPRINT;
  ByteString NETWORK_CA;
};

// The values MAX_CONNECTIONS may take.
constexpr int32_t kFewestMaxConnections = 16;
constexpr int32_t kMostMaxConnections = 65536;

// Written by LoadSettings on the main thread before any other thread exists, and
// again on SIGHUP with DaemonMutex held: once the daemon runs, read it with
// DaemonMutex held.
extern SettingsRecord Settings;

// The file the settings were read from; empty when none was found.
extern ByteString ConfigFilePath;

// An installed build (TERNOX_INSTALLED_LAYOUT) also reads this file after the
// other places, and logs to InstalledLogFile by default; a build run from the
// source tree has neither (empty).
ByteString InstalledConfigFile();
ByteString InstalledLogFile();

// Value of environment variable `name`, letters matched without regard to case;
// empty when unset (COMSPEC, ETC).
ByteString GetEnvValue(const ByteString& name);

// Directory of the running executable, ending in "/" (just "/" if unknown).
ByteString ProgramDirectory();

// The file `name` in the directory of the configuration file `config_file`
// (beside the program when there is none).
ByteString BesideConfigFile(const ByteString& config_file, const char* name);

#endif  // TERNOX_CONFIG_SETTINGS_H_
