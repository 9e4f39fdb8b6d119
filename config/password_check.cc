// Checking that the file holding the network password is kept private.
#include "config/password_check.h"

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/platform.h"

void WarnIfPasswordReadable() {
  if (Settings.NETWORK_PASSWORD.empty() || ConfigFilePath.empty()) return;
  if (!FileReadableByOthers(ConfigFilePath.CString())) return;
  LogEvent(ByteString("WARNING: NETWORK_PASSWORD is readable by others in ") +
           ConfigFilePath);
}
