// A secondary's network client process: the session with the served UPS, held
// without privileges in a sandbox, one poll for each poll of the daemon's.
#ifndef TERNOX_UPS_CLIENT_PROCESS_H_
#define TERNOX_UPS_CLIENT_PROCESS_H_

// How the client process ends when it ends by itself: the daemon closed the
// channel (kClientExitAsked), sent what does not read, or it could not give up its
// privileges (it never connects then).
constexpr int kClientExitAsked = 0;
constexpr int kClientExitChannelBroken = 2;
constexpr int kClientExitNoSandbox = 4;

// This program started as the daemon's network client (kClientProcessWord), with
// its channel as descriptor kServerChannelHandle: reads its settings from the
// channel, loads TLS when they ask for it, gives up every privilege, then answers
// each poll and log-out request with the session's result, and hands every line it
// would log to the daemon. Ends when the daemon closes the channel or sends what
// does not read. Main thread, before anything else is opened.
[[noreturn]] void RunClientProcess();

#endif  // TERNOX_UPS_CLIENT_PROCESS_H_
