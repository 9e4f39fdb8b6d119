// The UPS wire protocol: one-letter commands answered by CR LF ended lines.
#ifndef TERNOX_UPS_PROTOCOL_H_
#define TERNOX_UPS_PROTOCOL_H_

#include <cstdint>

#include "core/byte_string.h"

constexpr int64_t kReplyTimeoutMs = 2000;

// The reply buffer the monitor loop and ShutdownUps share; DaemonMutex guards it.
extern ByteString UpsReply;

// Sends `command` and collects its reply line into `*reply` (without CR LF).
// 0 success, -1 no complete line within the reply time-out, else a port error.
int32_t UpsTransact(ByteString command, ByteString* reply);

// Tells the UPS to switch itself off ("K" pairs first when HARD_SHUTDOWN is on,
// then "S"); failures are logged, never returned.
void ShutdownUps();

#endif  // TERNOX_UPS_PROTOCOL_H_
