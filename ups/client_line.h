// The daemon's network line (kNetworkLine of ups/ups_line.h): a secondary's
// connection to a served UPS, held by a network client process of its own
// (ups/client_process.h) that the daemon starts, sends its settings and polls, and
// starts again when it ends. The daemon itself never holds a network connection
// nor loads TLS. Used only by callers that hold DaemonMutex.
#ifndef TERNOX_UPS_CLIENT_LINE_H_
#define TERNOX_UPS_CLIENT_LINE_H_

#include <cstdint>

#include "base/byte_string.h"

// Takes a PORT of the form NAME@HOST[:PORT] and makes it the line in use; starts
// nothing yet (the first poll does). Opened again with the same value, it keeps its
// client and connection. Always 0: a value that cannot be read was reported with
// the configuration, and the line then fails every poll, as a silent UPS would.
int32_t OpenClientLine(const ByteString& port_setting);

// The process id of the network client, -1 while none runs (for the tests' eyes).
int NetworkClientProcess();

#endif  // TERNOX_UPS_CLIENT_LINE_H_
