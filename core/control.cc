// Requests from other copies of the program, and carrying them out.
#include "core/control.h"

#include <cerrno>
#include <string>

#include "config/settings.h"
#include "core/command_line.h"
#include "core/network_service.h"
#include "log/console_copy.h"
#include "log/event_log.h"
#include "log/hooks.h"
#include "log/log_texts.h"
#include "shutdown/system_shutdown.h"
#include "ups/protocol.h"
#include "ups/serial_port.h"
#include "ups/ups_line.h"

RecursiveMutex DaemonMutex;
uint8_t InstanceState = kNoDaemon;

static constexpr int64_t kBadRequestPauseMs = 1000;

void ProbeInstance() { InstanceState = static_cast<uint8_t>(ProbeInstanceMarker()); }

ByteString AdminMessage(uint8_t code) {
  return code == kCommandReboot ? kLogAdminReboot : kLogAdminShutdown;
}

void ForwardRequest() {
  if (SendControlRequest(CommandCode) != 0) return;
  SleepForever();  // The daemon takes the system down, and this process with it.
}

ByteString PortFailureText(const ByteString& port) {
  return CannotOpenPortText(port.view());
}

ByteString PortFailureReason(int32_t error, const ByteString& port) {
  ByteString device = PortDevicePath(port);
  if (error == EBUSY) {
    return ByteString(PortInUseText(device.view(), SerialDeviceHolder(device.str())));
  }
  std::string reason =
      error == ENOTTY ? "not a terminal (no serial device)" : DescribeError(error);
  return device + ": " + reason;
}

void LocalShutdown() {
  LogEvent(AdminMessage(CommandCode));
  RunHook(Settings.EXEC_DOWN);
  if (CommandCode == kCommandDown) {
    int32_t error = OpenUpsPort(Settings.PORT);
    if (error == 0) {
      ShutdownUps();
    } else {
      LogEvent(PortFailureText());
      LogEventWithPriority(PortFailureReason(error), kPriorityError);
    }
  }
  // Nobody else is left to try again: a failed command ends the client.
  ShutdownSystem(CommandCode, CommandFailure::kExit);
}

bool SenderMayAsk(uint32_t uid) { return uid == 0 || uid == EffectiveUserId(); }

uint8_t AcceptedRequest(int read_result, uint32_t value, uint32_t sender) {
  if (read_result != 0 || !SenderMayAsk(sender)) return 0;
  if (value < kCommandDown || value > kCommandReboot) return 0;
  return static_cast<uint8_t>(value);
}

// Waits for the next request that may be carried out, and returns its code.
static uint8_t NextRequest() {
  for (;;) {
    uint32_t value = 0;
    uint32_t sender = 0;
    int result = ReadControlRequest(&value, &sender);
    if ((result == 0 || result == EMSGSIZE) && !SenderMayAsk(sender)) {
      std::lock_guard<RecursiveMutex> hold(DaemonMutex);
      LogEvent(RefusedControlText(sender));
    }
    if (uint8_t code = AcceptedRequest(result, value, sender)) return code;
    SleepMilliseconds(kBadRequestPauseMs);
  }
}

void ControlThread() {
  RaiseThreadPriority(1);
  uint8_t code = NextRequest();
  DaemonMutex.lock();  // Never released: the request ends the system.
  StopServiceWatchdog();
  LogEvent(AdminMessage(code));
  LetSecondariesGoFirst(true);
  RunHook(Settings.EXEC_DOWN);
  if (code == kCommandDown) ShutdownUps();
  // A secondary logs out once its command has worked, whatever was asked.
  ShutdownSystem(code, CommandFailure::kTryAgain, LeaveUpsLine);
}
