// Defaults of the settings record.
#include "config/settings.h"

#include "platform/platform.h"

SettingsRecord Settings;
ByteString ConfigFilePath;

ByteString ProgramDirectory() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ByteString("/");
  return ByteString(std::string_view(path).substr(0, slash + 1));
}

ByteString InstalledConfigFile() {
#ifdef TERNOX_INSTALLED_CONFIG_FILE
  return ByteString(TERNOX_INSTALLED_CONFIG_FILE);
#else
  return ByteString();
#endif
}

ByteString InstalledLogFile() {
#ifdef TERNOX_INSTALLED_LOG_FILE
  return ByteString(TERNOX_INSTALLED_LOG_FILE);
#else
  return ByteString();
#endif
}

void SetDefaultSettings() {
  Settings.PORT = "COM2";
  Settings.SHUTDOWN_DELAY = kDefaultShutdownDelay;
  Settings.EXEC_DOWN.clear();
  Settings.EXEC_NOPOWER.clear();
  Settings.EXEC_POWER.clear();
  Settings.EXEC_CONNECTION_LOST.clear();
  Settings.EXEC_CONNECTION_OK.clear();
  Settings.LOG_NAME = ProgramDirectory() + "TERNOX.LOG";
  if (!InstalledLogFile().empty()) Settings.LOG_NAME = InstalledLogFile();
  Settings.QUIET = false;
  Settings.POPUP_MSG = true;
  Settings.HARD_SHUTDOWN = false;
  Settings.HOOK_TIMEOUT = kDefaultHookTimeout;
  Settings.LISTEN.clear();
  Settings.UPS_NAME = "ups";
  Settings.USERS_FILE.clear();
  Settings.HOSTSYNC = kDefaultHostSync;
  Settings.ANONYMOUS_READ = true;
  Settings.NETWORK_USER.clear();
  Settings.NETWORK_PASSWORD.clear();
}
