// The settings, one row each: key, kind, default, how a value is read and how it
// is checked. The loader, `-t`, the rehearsal and the reload all go through these
// rows; a new setting is a field of SettingsRecord and a row here, nothing else.
#ifndef TERNOX_CONFIG_SETTINGS_TABLE_H_
#define TERNOX_CONFIG_SETTINGS_TABLE_H_

#include <cstddef>
#include <climits>
#include <cstdint>
#include <string>

#include "base/byte_string.h"
#include "config/settings.h"

enum class SettingKind : uint8_t {
  kText,    // stored as it stands
  kHook,    // a command line, stored as it stands and checked for its program
  kSecret,  // stored as it stands, never shown
  kNumber,  // ParseConfigNumber; a value that does not read, or is below `smallest`
            // or above `largest`, gives the default
  kSwitch,  // ParseSwitchWord; a word that is none gives the default
};

struct SettingRow {
  const char* key;
  SettingKind kind;
  // The default, as a value of the file would give it; `make_default` instead
  // when it is made at run time.
  const char* default_value;
  ByteString (*make_default)();
  ByteString SettingsRecord::*text;  // kText, kHook, kSecret
  int32_t SettingsRecord::*number;   // kNumber
  bool SettingsRecord::*on;          // kSwitch
  int32_t smallest;                  // kNumber
  // What makes a value that reads unusable ("is no ..."), or empty: such a value
  // is kept, and its line is a config error. Null: every value is usable.
  std::string (*check)(const ByteString& value);
  int32_t largest = INT32_MAX;  // kNumber
  // kNumber: what the problem line calls a value that gives the default; null for
  // " is no number of seconds".
  const char* no_number = nullptr;
};

// In the order of the settings record, which is also the order keys are looked
// up in.
extern const SettingRow kSettingRows[];
extern const size_t kSettingCount;

// The row of `key` (normalised: upper case, blanks squeezed and trimmed); null
// for none.
const SettingRow* FindSetting(const ByteString& key);
// Index of `row` in kSettingRows.
size_t SettingIndex(const SettingRow& row);
// The row whose key the text begins with (the longest such), for a mistyped key;
// null for none.
const SettingRow* SettingKeyAtStart(const ByteString& key);

// Puts every field of `settings` to its default.
void SetDefaults(SettingsRecord* settings);

// Reads `value` into the row's field. A number or switch value that does not
// read gives the default, and the problem is returned (it is no error of the
// line); a value the row's check refuses is kept, and `*error` is set. Empty when
// the value is sound.
std::string ReadSetting(const SettingRow& row, const ByteString& value,
                        SettingsRecord* settings, bool* error);

// The value as `-t` shows it: numbers in decimal, switches on or off, a secret as
// "(set)" or "(unset)", an empty text as "(empty)".
std::string ShownSetting(const SettingRow& row, const SettingsRecord& settings);

// The users file the settings name: USERS_FILE, or TERNOX.USERS beside the
// configuration file `config_file` (beside the program when there is none).
ByteString UsersFilePath(const SettingsRecord& settings, const ByteString& config_file);

// Puts every field of Settings to its default.
void SetDefaultSettings();

#endif  // TERNOX_CONFIG_SETTINGS_TABLE_H_
