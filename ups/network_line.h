// A secondary's session with a served UPS: its connection, TLS, login and status
// polls. It runs in the network client's process (ups/client_process.h), which the
// daemon's network line (ups/client_line.h) talks to; tests run it in their own.
// Used by one thread at a time (DaemonMutex held where there is one).
#ifndef TERNOX_UPS_NETWORK_LINE_H_
#define TERNOX_UPS_NETWORK_LINE_H_

#include <cstdint>
#include <string>

#include "base/byte_string.h"

// Takes a PORT of the form NAME@HOST[:PORT] and makes the session the line in use
// (kNetworkSessionLine); connects
// nothing yet (the first poll does). Opened again with the same value, it keeps its
// connection. Always 0: a value that cannot be read was reported with the
// configuration, and the line then fails every poll, as a silent UPS would.
int32_t OpenNetworkLine(const ByteString& port_setting);

// One poll over the network, all of it within the reply time-out: connecting
// (and logging in) when no connection is up, then reading ups.status. "Y" is
// answered "SM"; "Q" the serial reply the status stands for (one of the status
// replies of ups/protocol.h, kForcedShutdownReply, or empty for a status that means
// none of them).
// 0 success, -1 time-out, else an error. A failed connection (closed, reset, no
// reply in time, a reply that is no protocol line) is dropped; one the server
// answered with ERR is kept, and so is its login.
int32_t NetworkTransact(const ByteString& command, ByteString* reply);

// The ups.status text of the last "Q" that was answered, as the server sent it.
ByteString LastServedStatus();

// The serial reply a served ups.status stands for, as NetworkTransact gives it.
ByteString StatusAsReply(const std::string& status);

// NETWORK_CA's authorities, read by the daemon (`problem` says why they could not
// be, else empty): from now on used instead of the file.
void HandNetworkAuthorities(std::string pem, std::string problem);

// Logs out and closes the connection, so that the primary stops waiting for this
// machine; stands in for the UPS switch-off, and comes once the power-off command
// has worked, so that the primary goes on only when this machine is on its way
// down. Nothing happens without a connection.
void LeaveNetworkLine();

// The same once this machine's power-off or reboot command has worked: the primary
// must see it leave. A session whose connection is gone (the primary's server ended
// and was started again) is made once more for its LOGOUT, which ends the
// primary's wait.
void LeaveServedUps();

// New settings are in force: a session made with settings that changed (PORT's
// server aside, which opens the line anew) is ended with LOGOUT, and the next poll
// makes one under the new ones.
void ReviewNetworkSession();

#endif  // TERNOX_UPS_NETWORK_LINE_H_
