// The settings record and its defaults.
#ifndef TERNOX_CONFIG_SETTINGS_H_
#define TERNOX_CONFIG_SETTINGS_H_

#include <cstdint>

#include "core/byte_string.h"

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
};

// Written only by LoadSettings on the main thread before any other thread exists;
// read without a lock afterwards.
extern SettingsRecord Settings;

// Puts every field to its default.
void SetDefaultSettings();

// Directory of the running executable, ending in "/" (just "/" if unknown).
ByteString ProgramDirectory();

#endif  // TERNOX_CONFIG_SETTINGS_H_
