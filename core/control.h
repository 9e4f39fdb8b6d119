// The daemon mutex, the instance probe, the control thread and client mode.
#ifndef TERNOX_CORE_CONTROL_H_
#define TERNOX_CORE_CONTROL_H_

#include <cstdint>

#include "base/byte_string.h"
#include "config/settings.h"
#include "platform/platform.h"

// Serialises everything that touches the UPS line, the log and the hooks between
// the monitor loop and the control thread. Recursive: the owner may take it again.
// A shutdown keeps it for good. What it guards says so where it is declared
// (Monitor, Settings, Port, UpsReply, the log); the compiler does not check these
// rules, since the start-up uses that data alone before the mutex matters.
extern RecursiveMutex DaemonMutex;

enum : uint8_t { kNoDaemon = 0, kDaemonLinkDown = 1, kDaemonLinkUp = 2 };
// Set once by ProbeInstance on the main thread at start-up.
extern uint8_t InstanceState;

void ProbeInstance();
ByteString AdminMessage(uint8_t code);
// The log line for a PORT that cannot be opened, the setting in double quotes.
ByteString PortFailureText(const ByteString& port = Settings.PORT);
// The line after it: the device and why it failed ("/dev/ttyS1: Permission denied").
ByteString PortFailureReason(int32_t error, const ByteString& port = Settings.PORT);

// Client mode: hands CommandCode to the running daemon and sleeps for ever;
// returns only when that fails.
void ForwardRequest();
// Client mode: carries CommandCode out in this process.
[[noreturn]] void LocalShutdown();

// The request a control datagram asks for, as ReadControlRequest gave it: 2, 3 or
// 4, or 0 when it is to be dropped (a failed read, another size, a value out of
// range, or a sender other than root and the daemon's own user).
uint8_t AcceptedRequest(int read_result, uint32_t value, uint32_t sender);
bool SenderMayAsk(uint32_t uid);

// Body of the daemon's second thread: waits for requests on the control queue.
[[noreturn]] void ControlThread();

#endif  // TERNOX_CORE_CONTROL_H_
