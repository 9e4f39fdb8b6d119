// The UPS line: one interface, two implementations.
//
//   Serial port   ups/serial_port.h, .cc and the wire protocol of ups/protocol.cc:
//                 the UPS at the other end of a cable.
//   Network line  ups/client_line.h, .cc: a connection to a UPS served over the
//                 network, for a PORT of the form NAME@HOST[:PORT]; this Ternox
//                 is then a secondary of that UPS. The connection is held by the
//                 network client's process (ups/client_process.h), which runs the
//                 session of ups/network_line.h.
//
// OpenUpsPort picks the implementation from PORT (IsServedUpsSetting); the
// protocol, the monitor loop, the control thread and a reload use only the
// operations below, so they see one UPS link whatever its kind. Used only by
// callers that hold DaemonMutex (or, in client mode, by the one thread).
#ifndef TERNOX_UPS_UPS_LINE_H_
#define TERNOX_UPS_UPS_LINE_H_

#include <cstdint>

#include "base/byte_string.h"

struct UpsLineOperations {
  // One transaction: `command` sent, its reply line (without CR LF) in `*reply`.
  // 0 success, -1 no complete reply within the reply time-out, else an error.
  int32_t (*transact)(const ByteString& command, ByteString* reply);
  // What a successful status poll's `reply` was read from, as the log shows it.
  ByteString (*status_text)(const ByteString& reply);
  // Whether a status reply of kForcedShutdownReply is the UPS's forced shutdown.
  bool reports_forced_shutdown;
  // The UPS's own switch-off; failures are logged, never returned.
  void (*switch_off)();
  // Opens again a line whose device went away; 0 when the line is usable.
  int32_t (*reopen)();
  // Comes once this machine's power-off or reboot command has worked.
  void (*leave)();
  // Closes the line, for a switch to another PORT.
  void (*close)();
};

extern const UpsLineOperations kSerialLine;   // ups/protocol.cc
// The daemon's network line: the session runs in the network client's process.
extern const UpsLineOperations kNetworkLine;  // ups/client_line.cc
// The session itself, in the process that runs it.
extern const UpsLineOperations kNetworkSessionLine;  // ups/network_line.cc
// The line in use: set by the open of either kind; the serial port until then.
extern const UpsLineOperations* UpsLine;

// The reply of a network line to "Q" when the server's status holds FSD (forced
// shutdown). Only a network line gives it; from a serial UPS it means nothing.
constexpr char kForcedShutdownReply[] = "FSD";

// Opens the line PORT names and configures it; 0, or the error of the first step
// that failed, with nothing of it left open.
int32_t OpenUpsPort(const ByteString& name);
// A reload that changed PORT: the line in use is closed and `name` opened. When
// that fails, `previous` is opened again (or, if it will not open either, tried
// again at each contact poll) and the error of `name` is returned.
int32_t SwitchUpsPort(const ByteString& name, const ByteString& previous);
// Before a contact poll: a line whose device went away is opened again.
int32_t ReopenUpsLine();
// Once the power-off or reboot command has worked: a secondary logs out, so that
// its primary stops waiting for it; a serial line has nothing to do.
void LeaveUpsLine();
// True when `reply`, a successful status poll's, is a forced shutdown.
bool IsForcedShutdownReply(const ByteString& reply);

#endif  // TERNOX_UPS_UPS_LINE_H_
