// The table of settings and the reading, defaults and display of each row.
#include "config/settings_table.h"

#include <climits>
#include <string_view>
#include <vector>

#include "config/config_words.h"
#include "config/listen_address.h"
#include "config/served_ups.h"
#include "config/tls_settings.h"

namespace {

// Drives the settings from one table: each row ties a key to its kind, its default and the one
// SettingsRecord member it fills. ReadSetting is the single way values get into the record,
// whether they are defaults from SetDefaults or values passed by a caller, and ShownSetting is the
// way back to text. The check functions above the table return an empty string for a good value
// and a full problem line for a bad one, which ReadSetting passes on.
ByteString DefaultLogName() {
  if (!InstalledLogFile().empty()) return InstalledLogFile();
  return ProgramDirectory() + "TERNOX.LOG";
}

std::string Shown(const ByteString& value) {
  return value.empty() ? std::string("(empty)") : value.str();
}

// Complains about kBadServedUps alone; a device path or a serial device name passes without a look
// at whether the device exists.
std::string CheckPort(const ByteString& value) {
  if (ClassifyPort(value) != PortKind::kBadServedUps) return std::string();
  return "PORT = " + value.str() +
         " is no served UPS (NAME@HOST or NAME@HOST:PORT, a port of 1 to 65535, an IPv6 "
         "address in brackets)";
}

// Runs the real parser and keeps just its rejects, so this check cannot disagree with how the
// setting is split. An empty value yields no entries and passes.
std::string CheckListen(const ByteString& value) {
  std::vector<std::string> bad;
  ParseListenSetting(value.view(), &bad);
  if (bad.empty()) return std::string();
  std::string entries;
  // Two bad entries come out as "a", "b", each in its own quotes.
  for (const std::string& entry : bad) entries += (entries.empty() ? "\"" : ", \"") + entry + "\"";
  return "LISTEN: " + entries + (bad.size() == 1 ? " is" : " are") +
         " no numeric address to listen on (ADDRESS or ADDRESS:PORT, a port of 1 to "
         "65535, an IPv6 address in brackets)";
}

// Uses Shown so that an empty name appears as "(empty)" in the message.
std::string CheckUpsName(const ByteString& value) {
  if (IsUpsName(value.view())) return std::string();
  return "UPS_NAME = " + Shown(value) +
         " is no name a client can ask for (no blank, quote, backslash or \"@\")";
}

// Typed null member pointers for the two columns a row does not use. ReadSetting and ShownSetting
// choose the column by kind, so a row's kind must match the pointer it sets; following one of
// these nulls is undefined.
constexpr ByteString SettingsRecord::*kNoText = nullptr;
constexpr int32_t SettingsRecord::*kNoNumber = nullptr;
constexpr bool SettingsRecord::*kNoSwitch = nullptr;

constexpr SettingRow Text(const char* key, ByteString SettingsRecord::*field, const char* value,
                std::string (*check)(const ByteString&) = nullptr) {
  return {key, SettingKind::kText, value, nullptr, field, kNoNumber, kNoSwitch, 0, check};
}
// A hook has no check and an empty default. It is read and shown as text.
constexpr SettingRow Hook(const char* key, ByteString SettingsRecord::*field) {
  return {key, SettingKind::kHook, "", nullptr, field, kNoNumber, kNoSwitch, 0, nullptr};
}
constexpr SettingRow Number(const char* key, int32_t SettingsRecord::*field, const char* value,
                  int32_t smallest) {
  return {key,     SettingKind::kNumber, value,    nullptr, kNoText,
          field,   kNoSwitch,            smallest, nullptr};
}
// Sets an upper limit and its own complaint as well. The other builders leave out those last two
// members, which then take the defaults given in SettingRow.
constexpr SettingRow Count(const char* key, int32_t SettingsRecord::*field, const char* value,
                           int32_t smallest, int32_t largest, const char* no_number) {
  return {key,   SettingKind::kNumber, value,    nullptr,  kNoText, field,
          kNoSwitch, smallest,         nullptr,  largest, no_number};
}
constexpr SettingRow Switch(const char* key, bool SettingsRecord::*field, const char* value) {
  return {key, SettingKind::kSwitch, value, nullptr, kNoText, kNoNumber, field, 0, nullptr};
}

}  // namespace

// In the order of the settings record. Bad number and switch values give the
// default.
constexpr SettingRow kSettingRows[] = {
    Text("PORT", &SettingsRecord::PORT, "COM2", CheckPort),
    Number("SHUTDOWN_DELAY", &SettingsRecord::SHUTDOWN_DELAY, "300", INT32_MIN),
    Hook("EXEC_DOWN", &SettingsRecord::EXEC_DOWN),
    Hook("EXEC_NOPOWER", &SettingsRecord::EXEC_NOPOWER),
    Hook("EXEC_POWER", &SettingsRecord::EXEC_POWER),
    Hook("EXEC_CONNECTION_LOST", &SettingsRecord::EXEC_CONNECTION_LOST),
    Hook("EXEC_CONNECTION_OK", &SettingsRecord::EXEC_CONNECTION_OK),
    {"LOG_NAME", SettingKind::kText, nullptr, DefaultLogName, &SettingsRecord::LOG_NAME,
     kNoNumber, kNoSwitch, 0, nullptr},
    Switch("QUIET", &SettingsRecord::QUIET, "off"),
    Switch("POPUP_MSG", &SettingsRecord::POPUP_MSG, "on"),
    Switch("HARD_SHUTDOWN", &SettingsRecord::HARD_SHUTDOWN, "off"),
    // 0: no limit.
    Number("HOOK_TIMEOUT", &SettingsRecord::HOOK_TIMEOUT, "60", 0),
    Text("LISTEN", &SettingsRecord::LISTEN, "", CheckListen),
    Text("UPS_NAME", &SettingsRecord::UPS_NAME, "ups", CheckUpsName),
    // Empty: TERNOX.USERS beside the configuration file (UsersFilePath).
    Text("USERS_FILE", &SettingsRecord::USERS_FILE, ""),
    // 0: no wait.
    Number("HOSTSYNC", &SettingsRecord::HOSTSYNC, "15", 0),
    Count("MAX_CONNECTIONS", &SettingsRecord::MAX_CONNECTIONS, "4096",
          kFewestMaxConnections, kMostMaxConnections,
          " is no number of connections from 16 to 65536: "),
    Switch("ANONYMOUS_READ", &SettingsRecord::ANONYMOUS_READ, "on"),
    Text("TLS", &SettingsRecord::TLS, "off", CheckServerTlsMode),
    // Both empty: TERNOX.CRT and TERNOX.KEY beside the configuration file, made
    // once when TLS is on.
    Text("TLS_CERTIFICATE", &SettingsRecord::TLS_CERTIFICATE, ""),
    Text("TLS_KEY", &SettingsRecord::TLS_KEY, ""),
    Text("NETWORK_USER", &SettingsRecord::NETWORK_USER, ""),
    {"NETWORK_PASSWORD", SettingKind::kSecret, "", nullptr,
     &SettingsRecord::NETWORK_PASSWORD, kNoNumber, kNoSwitch, 0, nullptr},
    Text("NETWORK_TLS", &SettingsRecord::NETWORK_TLS, "off", CheckNetworkTlsMode),
    Text("NETWORK_FINGERPRINT", &SettingsRecord::NETWORK_FINGERPRINT, "",
         CheckFingerprintSetting),
    Text("NETWORK_CA", &SettingsRecord::NETWORK_CA, ""),
};
const size_t kSettingCount = std::size(kSettingRows);
// The problem line of MAX_CONNECTIONS names its range.
static_assert(kFewestMaxConnections == 16 && kMostMaxConnections == 65536);

const SettingRow* FindSetting(const ByteString& key) {
  for (const SettingRow& row : kSettingRows) {
    if (key == row.key) return &row;
  }
  return nullptr;
}

// The row must be an element of kSettingRows itself, as FindSetting returns; the address of a copy
// would make the subtraction meaningless.
size_t SettingIndex(const SettingRow& row) {
  return static_cast<size_t>(&row - kSettingRows);
}

// Finds the longest table key that `key` begins with, or null. For "TLS_KEYS" both TLS and TLS_KEY
// fit, and TLS_KEY wins whatever the order of the rows. Case matters.
const SettingRow* SettingKeyAtStart(const ByteString& key) {
  const SettingRow* found = nullptr;
  for (const SettingRow& row : kSettingRows) {
    std::string_view name = row.key;
    if (key.view().starts_with(name) &&
        (found == nullptr || name.size() > std::string_view(found->key).size()))
      found = &row;
  }
  return found;
}

// The function is tested first because a row that has one, such as LOG_NAME, carries a null
// default_value.
static ByteString DefaultValue(const SettingRow& row) {
  return row.make_default != nullptr ? row.make_default() : ByteString(row.default_value);
}

// Sends the defaults through ReadSetting like any other value, so every field named in the table
// is overwritten. The messages are dropped, so a default that fails its own check would go
// unnoticed here.
void SetDefaults(SettingsRecord* settings) {
  for (const SettingRow& row : kSettingRows) {
    bool error = false;
    (void)ReadSetting(row, DefaultValue(row), settings, &error);
  }
}

// Stores one value and returns the problem line, empty when there is none. The row's field is set
// in every case. `*error` becomes true just for text that fails its check; a bad number or switch
// word is replaced by the default and reported without it.
std::string ReadSetting(const SettingRow& row, const ByteString& value,
                        SettingsRecord* settings, bool* error) {
  *error = false;
  switch (row.kind) {
    case SettingKind::kNumber: {
      int32_t number = 0;
      // The parse must come first, as the range tests use its result. MAX_CONNECTIONS = 8 parses
      // but is below 16, so 4096 is stored and the line says so.
      if (ParseConfigNumber(value, &number) && number >= row.smallest &&
          number <= row.largest) {
        settings->*row.number = number;
        return std::string();
      }
      // Writes the default straight into the field with no range test, so a row's default has to
      // be a valid number within its own limits.
      ParseConfigNumber(ByteString(row.default_value), &(settings->*row.number));
      return std::string(row.key) + " = " + Shown(value) +
             (row.no_number != nullptr ? row.no_number : " is no number of seconds: ") +
             row.default_value + " is used";
    }
    case SettingKind::kSwitch: {
      int word = ParseSwitchWord(value);
      if (word != 2) {
        settings->*row.on = word == 1;
        return std::string();
      }
      settings->*row.on = ParseSwitchWord(ByteString(row.default_value)) == 1;
      return std::string(row.key) + " = " + Shown(value) +
             " is no switch word (on, off, enable, disable, 1, 0): " + row.default_value +
             " is used";
    }
    // Text, hooks and secrets all land here.
    default:
      // Stored before the check and kept even if that fails; the caller learns of it through
      // `*error`. The problem line may quote the value, which is why the secret row has to stay
      // without a check that does so.
      settings->*row.text = value;
      if (row.check == nullptr) return std::string();
      std::string problem = row.check(value);
      *error = !problem.empty();
      return problem;
  }
}

std::string ShownSetting(const SettingRow& row, const SettingsRecord& settings) {
  switch (row.kind) {
    case SettingKind::kNumber:
      return std::to_string(settings.*row.number);
    case SettingKind::kSwitch:
      return settings.*row.on ? "on" : "off";
    // Tells whether a secret is present without giving its text; a new secret setting needs
    // kSecret, since the default branch returns the value itself.
    case SettingKind::kSecret:
      return (settings.*row.text).empty() ? "(unset)" : "(set)";
    default:
      return Shown(settings.*row.text);
  }
}

// A USERS_FILE that is set is returned as written, so a relative path is not moved beside the
// configuration file.
ByteString UsersFilePath(const SettingsRecord& settings, const ByteString& config_file) {
  if (!settings.USERS_FILE.empty()) return settings.USERS_FILE;
  return BesideConfigFile(config_file, "TERNOX.USERS");
}

// Overwrites the shared record, so a running daemon must hold DaemonMutex around it.
void SetDefaultSettings() { SetDefaults(&Settings); }
