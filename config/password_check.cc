// Checking that the file holding the network password is kept private.
#include "config/password_check.h"

#include "config/settings.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "platform/platform.h"

void WarnIfPasswordReadable() {
  if (Settings.NETWORK_PASSWORD.empty() || ConfigFilePath.empty()) return;
  if (!FileReadableByOthers(ConfigFilePath.CString())) return;
  LogEvent(PasswordReadableText(ConfigFilePath.view()));
}
