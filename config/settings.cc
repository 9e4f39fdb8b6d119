// The settings record, and the places its defaults come from.
#include "config/settings.h"

#include "platform/platform.h"

// Holds the process-wide settings and works out the strings and paths that defaults are built
// from: environment values, the program's directory, the installed files and the neighbours of the
// configuration file. The lookups return an empty string or a fallback directory instead of
// failing.
SettingsRecord Settings;
ByteString ConfigFilePath;

static char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

ByteString GetEnvValue(const ByteString& name) {
  for (const char* const* entry = EnvironmentEntries(); *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The length test comes first so that the index is valid; the "=" test keeps name "ETC" from
    // matching "ETCX=1".
    if (text.size() <= name.size() || text[name.size()] != '=') continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = UpperAscii(text[i]) == UpperAscii(name[i]);
    }
    if (same) return ByteString(text.substr(name.size() + 1));
  }
  return ByteString();
}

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

ByteString BesideConfigFile(const ByteString& config_file, const char* name) {
  if (config_file.empty()) return ProgramDirectory() + name;
  std::string path = config_file.str();
  size_t slash = path.rfind('/');
  // A bare file name has no directory part, so the result stays relative to the working directory,
  // as the configuration file was.
  std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return ByteString(directory) + name;
}
