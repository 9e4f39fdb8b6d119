// The UPS wire protocol: one-letter commands answered by CR LF ended lines.
#ifndef TERNOX_UPS_PROTOCOL_H_
#define TERNOX_UPS_PROTOCOL_H_

#include <cstdint>

#include "base/byte_string.h"

constexpr int64_t kReplyTimeoutMs = 2000;
// The monitor polls the UPS once a cycle of this length.
constexpr int64_t kPollCycleMs = 1500;

// The replies to the status poll "Q" that the monitor acts on.
inline constexpr char kReplyOnLine[] = "08";
inline constexpr char kReplyBoost[] = "0C";
inline constexpr char kReplyOnBattery[] = "10";
inline constexpr char kReplyBatteryLow[] = "40";

// Whether `reply` is one of the four above.
bool IsStatusReply(const ByteString& reply);

// The reply buffer the monitor loop and ShutdownUps share; DaemonMutex guards it.
extern ByteString UpsReply;

// Sends `command` and collects its reply line into `*reply` (without CR LF).
// 0 success, -1 no complete line within the reply time-out, else a port error.
// Over the network line (ups/ups_line.h), the poll of a served UPS instead.
// Goes to the line in use, as the two below do.
int32_t UpsTransact(ByteString command, ByteString* reply);

// What a successful status poll's reply was read from, as the log shows it: the
// reply itself from a serial UPS; over the network line, the ups.status served.
ByteString StatusReplyText(const ByteString& reply);

// Where a reply comes from: one read of at most one byte (0 with a byte, -1 after
// the read time-out, else an error), and the reply timer.
struct ReplySource {
  int32_t (*read_byte)(void* context, char* byte);
  bool (*timer_expired)(void* context);
  void* context;
};

// Collects one reply line into `*reply`: 0 once it ends in CR LF (kept), -1 when
// the timer has expired after a read that did not complete it, else the read error.
int32_t CollectReply(const ReplySource& source, ByteString* reply);

// Tells the UPS to switch itself off ("K" pairs first when HARD_SHUTDOWN is on,
// then "S"); failures are logged, never returned. On a network line it does nothing:
// the switch-off is the primary's, once this secondary has logged out, which it does
// only when its own power-off has worked (LeaveUpsLine).
void ShutdownUps();

#endif  // TERNOX_UPS_PROTOCOL_H_
