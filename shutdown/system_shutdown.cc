// Shutting the system down or rebooting it, with the full-screen notice.
#include "shutdown/system_shutdown.h"

#include <string>

#include "config/settings.h"
#include "log/event_log.h"
#include "log/hooks.h"
#include "platform/platform.h"

static constexpr uint8_t kRebootCode = 4;

static ByteString CommandFrom(const char* variable, const char* fallback) {
  std::string value = PlainEnvironmentValue(variable);
  return ByteString(value.empty() ? std::string_view(fallback) : std::string_view(value));
}

ByteString PowerOffCommand() {
  return CommandFrom("TERNOX_POWEROFF_COMMAND", "/sbin/shutdown -h now");
}

ByteString RebootCommand() {
  return CommandFrom("TERNOX_REBOOT_COMMAND", "/sbin/shutdown -r now");
}

static bool ShowNotice() {
  if (!Settings.POPUP_MSG || !ConsoleIsTerminal()) return false;
  WriteConsoleIgnoringErrors("\x1b[H\x1b[2J");
  for (int i = 0; i < 11; ++i) WriteConsoleIgnoringErrors("\r\n");
  ByteString title = ByteString("                 ") + DateText() + " " + TimeText() +
                     " Ternox Message\r\n";
  WriteConsoleIgnoringErrors(title.view());
  WriteConsoleIgnoringErrors(
      "\r\n                          System Shutdown in progress..");
  return true;
}

// The first word of the reboot command must be a program that can run; else the
// reboot cannot be prepared.
static bool RebootCanBePrepared() {
  std::string command = RebootCommand().CString();
  size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  size_t end = command.find_first_of(" \t", start);
  return IsExecutableCommand(command.substr(start, end - start));
}

void ShutdownSystem(uint8_t code) {
  StopServiceWatchdog();  // Whichever path led here: the end may take its time.
  bool notice_shown = ShowNotice();
  bool reboot_prepared = false;
  if (code == kRebootCode) {
    reboot_prepared = RebootCanBePrepared();
    if (!reboot_prepared) LogEvent("ERROR: Reboot failed! Will try to shutdown anyway..");
  }
  FlushFileSystems();
  // The results are not looked at: there is nothing left to fall back on.
  if (reboot_prepared) {
    (void)RunCommandProcessor(RebootCommand());
  } else {
    (void)RunCommandProcessor(PowerOffCommand());
  }
  if (notice_shown) {
    // Thirteen backspaces put "Complete" over "in progress..".
    WriteConsoleIgnoringErrors(std::string(13, '\b') + "Complete     \r\n");
  }
  SleepForever();
}
