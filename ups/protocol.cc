// UPS transactions and the UPS's own switch-off sequence.
#include "ups/protocol.h"

#include "config/settings.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "platform/platform.h"
#include "ups/serial_port.h"
#include "ups/ups_line.h"

ByteString UpsReply;

bool IsStatusReply(const ByteString& reply) {
  return reply == kReplyOnLine || reply == kReplyBoost || reply == kReplyOnBattery ||
         reply == kReplyBatteryLow;
}

static constexpr int kHardShutdownTries = 2;
static constexpr int kShutdownTries = 3;

// Alert characters a UPS may put anywhere into its output; never part of a reply.
static bool IsDroppedCharacter(char c) {
  return c == '!' || c == '$' || c == '%' || c == '+' || c == '?';
}

static bool EndsWithLineEnd(const ByteString& text) {
  return text.size() >= 2 && text[text.size() - 2] == '\r' && text.back() == '\n';
}

int32_t CollectReply(const ReplySource& source, ByteString* reply) {
  for (;;) {
    char byte = 0;
    int32_t result = source.read_byte(source.context, &byte);
    if (result == 0) {
      if (!IsDroppedCharacter(byte)) reply->Append(byte);
      if (byte == '\n' && EndsWithLineEnd(*reply)) return 0;
    } else if (result != kNoByte) {
      return result;
    }
    // The timer is looked at only after a read that did not complete the line.
    if (source.timer_expired(source.context)) return kNoByte;
  }
}

// The reply time-out is a deadline on the monotonic clock, set when the command
// has been written; reading the clock costs no system call.
static bool PastDeadline(void* deadline_us) {
  return MonotonicMicroseconds() >= *static_cast<const int64_t*>(deadline_us);
}

// A transaction on the serial line: the command written, its reply line read.
static int32_t SerialTransact(const ByteString& command, ByteString* reply) {
  reply->clear();
  int32_t result = FlushPortInput();
  if (result == 0) result = WritePortBytes(command.data(), command.size());
  if (result != 0) return result;
  int64_t deadline_us = MonotonicMicroseconds() + kReplyTimeoutMs * 1000;
  ReplySource source{[](void*, char* byte) { return ReadPortByte(byte); }, PastDeadline,
                     &deadline_us};
  result = CollectReply(source, reply);
  if (result == 0) reply->Truncate(reply->size() - 2);
  return result;
}

int32_t UpsTransact(ByteString command, ByteString* reply) {
  return UpsLine->transact(command, reply);
}

ByteString StatusReplyText(const ByteString& reply) {
  return UpsLine->status_text(reply);
}

void ShutdownUps() { UpsLine->switch_off(); }

static bool Accepted(ByteString command) {
  return UpsTransact(command, &UpsReply) == 0 && UpsReply == "OK";
}

// The switch-off sequence of a serial UPS.
static void SwitchOffSerialUps() {
  // A device that went away and is back takes the switch-off; one that is still
  // gone fails every try below, which logs it.
  (void)ReopenLostUpsPort();
  if (Settings.HARD_SHUTDOWN) {
    for (int attempt = 0; attempt < kHardShutdownTries; ++attempt) {
      (void)UpsTransact("K", &UpsReply);  // Only the second "K" of a pair counts.
      if (Accepted("K")) return;
    }
    LogEvent(kLogHardShutdownFailed);
  }
  for (int attempt = 0; attempt < kShutdownTries; ++attempt) {
    if (Accepted("S")) return;
  }
  LogEvent(kLogUpsShutdownFailed);
}

// The serial line: the wire protocol above over the port of ups/serial_port.cc.
const UpsLineOperations kSerialLine = {
    .transact = SerialTransact,
    .status_text = [](const ByteString& reply) { return reply; },
    .reports_forced_shutdown = false,
    .switch_off = SwitchOffSerialUps,
    .reopen = ReopenLostUpsPort,
    .leave = [] {},
    .close = CloseSerialPort,
};
