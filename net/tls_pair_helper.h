// The server's TLS pair judged, and made, by a helper run of this program, so that
// the daemon itself never loads TLS code: the helper loads it, gives up its
// privileges, does the one piece of work and ends.
#ifndef TERNOX_NET_TLS_PAIR_HELPER_H_
#define TERNOX_NET_TLS_PAIR_HELPER_H_

#include "net/server_tls.h"

// This program started as that helper: the request on standard input, the answer
// on standard output.
constexpr char kTlsPairHelperWord[] = "--internal-tls-pair";

// The helper's side: reads the request, loads TLS, enters the sandbox, answers and
// ends. Main thread, before anything else is opened.
[[noreturn]] void RunTlsPairHelper();

// LoadServerTls's work done by the helper: each call runs one, and takes at most a
// bounded time. Main thread (the helper is bound to the thread that starts it).
extern const TlsPairWork kTlsPairInHelper;

#endif  // TERNOX_NET_TLS_PAIR_HELPER_H_
