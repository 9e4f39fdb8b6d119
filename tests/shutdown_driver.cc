// Test driver: ShutdownSystem(CODE) with the notice on or off and a given log.
// Usage: shutdown_driver CODE on|off LOG_NAME
#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "config/settings_table.h"
#include "shutdown/system_shutdown.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  SetDefaultSettings();
  Settings.POPUP_MSG = std::string(argv[2]) == "on";
  Settings.LOG_NAME = argv[3];
  ShutdownSystem(static_cast<uint8_t>(std::atoi(argv[1])));
}
