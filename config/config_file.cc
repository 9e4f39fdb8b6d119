// Loading TERNOX.CFG into the settings record.
#include "config/config_file.h"

#include <string>

#include "config/served_ups.h"
#include "config/settings.h"
#include "core/command_line.h"
#include "log/event_log.h"
#include "log/hooks.h"
#include "platform/platform.h"

static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
static bool IsSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

void CutComment(ByteString* line) {
  size_t hash = line->view().find('#');
  if (hash != std::string_view::npos) line->Truncate(hash);
  size_t semicolon = line->view().find(';');
  if (semicolon != std::string_view::npos) line->Truncate(semicolon);
}

bool SplitEntry(const ByteString& line, ByteString* key, ByteString* value) {
  size_t at = line.view().find('=');
  if (at == std::string_view::npos) at = line.view().find(':');
  if (at == std::string_view::npos) return false;
  *key = line.view().substr(0, at);
  *value = line.view().substr(at + 1);
  return true;
}

void SqueezeBlanks(ByteString* text) {
  ByteString squeezed;
  for (size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    if (!IsBlank(c)) {
      squeezed += c;
    } else if (i == 0 || !IsBlank((*text)[i - 1])) {
      squeezed += ' ';
    }
  }
  *text = squeezed;
}

void TrimBlanks(ByteString* text) {
  std::string_view view = text->view();
  while (!view.empty() && IsSpaceOrControl(view.back())) view.remove_suffix(1);
  while (!view.empty() && IsSpaceOrControl(view.front())) view.remove_prefix(1);
  *text = ByteString(view);
}

void UpperCase(ByteString* text) {
  ByteString upper;
  for (size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  *text = upper;
}

int ParseSwitchWord(const ByteString& value) {
  ByteString word = value;
  UpperCase(&word);
  if (word == "ON" || word == "ENABLE" || word == "1") return 1;
  if (word == "OFF" || word == "DISABLE" || word == "0") return 0;
  return 2;
}

static int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseConfigNumber(const ByteString& text, int32_t* value) {
  std::string_view rest = text.view();
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (!rest.empty() && rest.front() == '$') {
    rest.remove_prefix(1);
    if (rest.empty()) return false;
    for (char c : rest) {
      int digit = HexDigitValue(c);
      if (digit < 0) return false;
      magnitude = magnitude * 16 + static_cast<uint64_t>(digit);
      if (magnitude > 0xFFFFFFFFu) return false;
    }
  } else {
    if (rest.empty()) return false;
    for (char c : rest) {
      if (c < '0' || c > '9') return false;
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
      if (magnitude > 2147483647u) return false;
    }
  }
  // Hexadecimal values are 32-bit two's-complement patterns: $FFFFFFFF is -1.
  uint32_t bits = static_cast<uint32_t>(magnitude);
  if (negative) bits = 0u - bits;
  *value = static_cast<int32_t>(bits);
  return true;
}

void ReportConfigError(int32_t line_number) {
  std::string message = " <!!!> Config error in line ";
  message += NumberText(line_number).view();
  message += "\r\n";
  WriteConsole(message);
}

int32_t NextConfigEntry(ConfigReader* reader, ByteString* key, ByteString* value) {
  ByteString line;
  for (;;) {
    int32_t code = ReadConfigLine(reader, &line);
    if (code != 0) return code;
    CutComment(&line);
    ByteString blank_test = line;
    SqueezeBlanks(&blank_test);
    TrimBlanks(&blank_test);
    if (!blank_test.empty()) break;
  }
  if (!SplitEntry(line, key, value)) {
    reader->errorCode = kConfigNoSeparator;
    return kConfigNoSeparator;
  }
  SqueezeBlanks(key);
  TrimBlanks(key);
  UpperCase(key);
  if (reader->options & kSqueezeBlanks) SqueezeBlanks(value);
  if (reader->options & kTrimBlanks) TrimBlanks(value);
  if (reader->options & kUpperCase) UpperCase(value);
  return reader->errorCode;
}

// Keys in the order of the settings record.
static const char* const kKeyNames[] = {
    "PORT",
    "SHUTDOWN_DELAY",
    "EXEC_DOWN",
    "EXEC_NOPOWER",
    "EXEC_POWER",
    "EXEC_CONNECTION_LOST",
    "EXEC_CONNECTION_OK",
    "LOG_NAME",
    "QUIET",
    "POPUP_MSG",
    "HARD_SHUTDOWN",
    "HOOK_TIMEOUT",
    "LISTEN",
    "UPS_NAME",
    "USERS_FILE",
    "HOSTSYNC",
    "ANONYMOUS_READ",
    "NETWORK_USER",
    "NETWORK_PASSWORD",
};

// Applies one entry; false when the key is none of the known ones, or its value is
// unusable.
static bool AssignSetting(const ByteString& key, const ByteString& value) {
  int index = -1;
  for (int i = 0; i < static_cast<int>(std::size(kKeyNames)); ++i) {
    if (key == kKeyNames[i]) {
      index = i;
      break;
    }
  }
  switch (index) {
    case 0:
      Settings.PORT = value;
      if (IsBadServedUpsSetting(value)) return false;
      break;
    case 1:
      if (!ParseConfigNumber(value, &Settings.SHUTDOWN_DELAY))
        Settings.SHUTDOWN_DELAY = kDefaultShutdownDelay;
      break;
    case 2:
      Settings.EXEC_DOWN = value;
      break;
    case 3:
      Settings.EXEC_NOPOWER = value;
      break;
    case 4:
      Settings.EXEC_POWER = value;
      break;
    case 5:
      Settings.EXEC_CONNECTION_LOST = value;
      break;
    case 6:
      Settings.EXEC_CONNECTION_OK = value;
      break;
    case 7:
      Settings.LOG_NAME = value;
      break;
    case 8:
      Settings.QUIET = ParseSwitchWord(value) == 1;
      break;
    case 9:
      Settings.POPUP_MSG = ParseSwitchWord(value) != 0;
      break;
    case 10:
      Settings.HARD_SHUTDOWN = ParseSwitchWord(value) == 1;
      break;
    case 11:
      if (!ParseConfigNumber(value, &Settings.HOOK_TIMEOUT) || Settings.HOOK_TIMEOUT < 0)
        Settings.HOOK_TIMEOUT = kDefaultHookTimeout;
      break;
    case 12:
      Settings.LISTEN = value;
      break;
    case 13:
      Settings.UPS_NAME = value;
      break;
    case 14:
      Settings.USERS_FILE = value;
      break;
    case 15:
      if (!ParseConfigNumber(value, &Settings.HOSTSYNC) || Settings.HOSTSYNC < 0)
        Settings.HOSTSYNC = kDefaultHostSync;
      break;
    case 16:
      Settings.ANONYMOUS_READ = ParseSwitchWord(value) != 0;
      break;
    case 17:
      Settings.NETWORK_USER = value;
      break;
    case 18:
      Settings.NETWORK_PASSWORD = value;
      break;
    default:
      return false;
  }
  return true;
}

// Opens `path` and, when that works, remembers it as the file the settings came from.
static ConfigReader* OpenCandidate(const ByteString& path) {
  ConfigReader* reader = nullptr;
  if (OpenConfigReader(&reader, path) == 0) ConfigFilePath = path;
  return reader;
}

static ConfigReader* FindConfigFile() {
  ConfigFilePath.clear();
  ConfigReader* reader = nullptr;
  if (!ConfigName.empty()) {
    reader = OpenCandidate(ConfigName);
    if (reader == nullptr) {
      std::string message = "Cannot open config file ";
      message += ConfigName.view();
      message += "\r\n";
      WriteConsole(message);
    }
  }
  if (reader == nullptr) reader = OpenCandidate(ProgramDirectory() + "TERNOX.CFG");
  if (reader == nullptr) {
    ByteString etc = GetEnvValue("ETC");
    if (!etc.empty()) {
      if (etc.back() != '/') etc += '/';
      reader = OpenCandidate(etc + "TERNOX.CFG");
    }
  }
  if (reader == nullptr && !InstalledConfigFile().empty()) {
    reader = OpenCandidate(InstalledConfigFile());
  }
  return reader;
}

void LoadSettings() {
  SetDefaultSettings();
  ConfigReader* reader = FindConfigFile();
  if (reader == nullptr) {
    WriteConsole("Config file not found. Using default settings.\r\n");
    return;
  }
  ByteString key, value;
  int failed_reads = 0;
  for (;;) {
    int32_t code = NextConfigEntry(reader, &key, &value);
    if (code == kConfigEndOfFile) break;
    failed_reads = (code != 0 && code != kConfigNoSeparator) ? failed_reads + 1 : 0;
    if (TakeConfigError(reader) != 0 || !AssignSetting(key, value)) {
      ReportConfigError(ConfigLineNumber(reader));
    }
    if (failed_reads == kMostFailedReads) break;
  }
  CloseConfigReader(&reader);
}
