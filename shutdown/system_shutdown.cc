// Shutting the system down or rebooting it, with the full-screen notice.
#include "shutdown/system_shutdown.h"

#include <string>

#include "config/config_file.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "log/hooks.h"
#include "log/log_texts.h"
#include "platform/platform.h"

static constexpr uint8_t kRebootCode = 4;
static constexpr int32_t kRetrySeconds = 30;
static constexpr int kExitCommandFailed = 1;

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

int32_t CommandRetrySeconds() {
  std::string text = PlainEnvironmentValue("TERNOX_POWEROFF_RETRY_SECONDS");
  int32_t seconds = 0;
  if (!ParseConfigNumber(ByteString(text), &seconds) || seconds < 1 ||
      seconds > kRetrySeconds)
    return kRetrySeconds;
  return seconds;
}

// Runs the command through /bin/sh, never through COMSPEC: a hook setting must not
// be able to stop the machine from going down. True when it worked; else the
// failure is logged.
static bool RunSystemCommand(const char* what, const ByteString& command,
                             const ByteString& consequence, ByteString* failure) {
  ExecResult result = ExecProgram("/bin/sh", {ByteString("-c"), command});
  if (result.start_result == 0 && result.exit_code == 0) return true;
  *failure = result.start_result != 0 ? CommandNotStartedText(result.start_result)
                                      : CommandEndedText(result.exit_code);
  LogEvent(
      SystemCommandFailedText(what, command.view(), failure->view(), consequence.view()));
  return false;
}

void ShutdownSystem(uint8_t code, CommandFailure on_failure, void (*once_going_down)()) {
  StopServiceWatchdog();  // Whichever path led here: the end may take its time.
  bool notice_shown = ShowNotice();
  bool reboot_prepared = false;
  if (code == kRebootCode) {
    reboot_prepared = RebootCanBePrepared();
    if (!reboot_prepared) LogEvent(kLogRebootFailed);
  }
  const char* what = reboot_prepared ? "Reboot" : "Power-off";
  ByteString command = reboot_prepared ? RebootCommand() : PowerOffCommand();
  int32_t retry_seconds = CommandRetrySeconds();
  ByteString consequence = on_failure == CommandFailure::kTryAgain
                               ? ByteString(TryAgainText(retry_seconds))
                               : ByteString();
  ByteString failure;
  for (;;) {
    FlushFileSystems();
    if (RunSystemCommand(what, command, consequence, &failure)) break;
    if (on_failure == CommandFailure::kExit) {
      WriteStandardErrorIgnoringErrors(std::string("ternox: ") + what + " command \"" +
                                       command.str() + "\" " + failure.str() +
                                       "; the system is not going down\n");
      ExitProcess(kExitCommandFailed);
    }
    SleepMilliseconds(static_cast<int64_t>(retry_seconds) * 1000);
  }
  if (once_going_down != nullptr) once_going_down();
  if (notice_shown) {
    // Thirteen backspaces put "Complete" over "in progress..".
    WriteConsoleIgnoringErrors(std::string(13, '\b') + "Complete     \r\n");
  }
  SleepForever();
}
