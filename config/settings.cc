// The settings record, and the places its defaults come from.
#include "config/settings.h"

#include "config/settings_table.h"
#include "platform/platform.h"

SettingsRecord Settings;
ByteString ConfigFilePath;

ByteString ProgramDirectory() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  // Without a slash the directory is unknown, and "/" still ends in the slash that callers need to
  // append a file name directly.
  if (slash == std::string::npos) return ByteString("/");
  // The slash is kept: "/opt/x/prog" gives "/opt/x/".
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

// Touches Settings only; ConfigFilePath keeps its value.
void SetDefaultSettings() { SetDefaults(&Settings); }
