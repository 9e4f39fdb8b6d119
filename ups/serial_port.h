// The serial port the UPS is attached to, at 2400 bit/s 8N1 without flow control.
#ifndef TERNOX_UPS_SERIAL_PORT_H_
#define TERNOX_UPS_SERIAL_PORT_H_

#include <cstdint>

#include "base/byte_string.h"
#include "platform/platform.h"

// Result of a port operation when no byte came within the read time-out.
constexpr int32_t kNoByte = -1;

struct UpsPort {
  int handle;
  LineControl dcb;  // line settings as last read from and written to the driver
};

// The one open port of the process; null until OpenUpsPort succeeds, and again
// from the moment the device hangs up or goes away until it is opened again.
// After start-up only used by callers that hold DaemonMutex.
extern UpsPort* Port;

// The device a PORT setting names: COMn (any case, 1..99) is /dev/ttyS(n-1),
// anything else is a path.
ByteString PortDevicePath(const ByteString& name);

// Opens and configures the port `name` names and makes it the UPS line in use
// (ups/ups_line.h); 0, or the error of the first step that failed, with nothing of
// it left open.
int32_t OpenSerialPort(const ByteString& name);
// A port whose device hung up or went away (EIO, ENXIO, ENODEV) is closed by the
// operation that saw it, and logged once. This opens it again under the same name
// (logged once when it works); 0 when the port is open, else the open error.
int32_t ReopenLostUpsPort();
// Closes the port, for a switch to another PORT.
void CloseSerialPort();
// The port `name` names could not be opened: it becomes the line in use, closed,
// and is tried again at every contact poll (ReopenLostUpsPort), as after a hang-up.
void RetryUpsPortLater(const ByteString& name);
// Throws away every byte waiting in the receive queue; 0 once it is empty.
int32_t FlushPortInput();
int32_t WritePortBytes(const char* bytes, size_t count);
// 0 with one byte, kNoByte after the read time-out, or an error. One read of the
// driver takes every byte already there; the rest are handed out one by one.
int32_t ReadPortByte(char* byte);
// Bytes waiting: in the driver's receive queue and read but not yet handed out.
int32_t PortInputCount(int* count);

#endif  // TERNOX_UPS_SERIAL_PORT_H_
