// The network server's process: what it does from its start to its end.
#ifndef TERNOX_NET_SERVER_PROCESS_H_
#define TERNOX_NET_SERVER_PROCESS_H_

// How the server process ends when it ends by itself: the daemon closed the
// channel (kServerExitAsked), sent what does not read, the server could not make
// its event loop, it could not give up its privileges (it never serves then), or
// it had no memory to take a message of the daemon's.
constexpr int kServerExitAsked = 0;
constexpr int kServerExitChannelBroken = 2;
constexpr int kServerExitStartFailed = 3;
constexpr int kServerExitNoSandbox = 4;
constexpr int kServerExitOutOfMemory = 5;

// This program started as the daemon's network server (kServerProcessWord), with
// its channel as descriptor kServerChannelHandle: reads its first settings and
// listeners from the channel, makes its TLS context, gives up every privilege and
// serves until the daemon closes the channel. Anything on the channel that does
// not read ends it. Main thread, before anything else is opened.
[[noreturn]] void RunServerProcess();

#endif  // TERNOX_NET_SERVER_PROCESS_H_
