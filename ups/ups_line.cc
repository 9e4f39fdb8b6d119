// Choosing the UPS line from PORT, and the operations that go to the line in use.
#include "ups/ups_line.h"

#include "config/served_ups.h"
#include "ups/client_line.h"
#include "ups/serial_port.h"

const UpsLineOperations* UpsLine = &kSerialLine;

int32_t OpenUpsPort(const ByteString& name) {
  return IsServedUpsSetting(name) ? OpenClientLine(name) : OpenSerialPort(name);
}

int32_t SwitchUpsPort(const ByteString& name, const ByteString& previous) {
  UpsLine->close();
  int32_t result = OpenUpsPort(name);
  if (result == 0) return 0;
  // Only a device fails to open: the old one is tried again at every contact poll,
  // as after a hang-up.
  if (OpenUpsPort(previous) != 0) RetryUpsPortLater(previous);
  return result;
}

int32_t ReopenUpsLine() { return UpsLine->reopen(); }

void LeaveUpsLine() { UpsLine->leave(); }


bool IsForcedShutdownReply(const ByteString& reply) {
  return UpsLine->reports_forced_shutdown && reply == kForcedShutdownReply;
}
