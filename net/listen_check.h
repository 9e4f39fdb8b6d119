// Whether the server can listen on a LISTEN address: the one judgement of -t, the
// daemon's start and a reload.
#ifndef TERNOX_NET_LISTEN_CHECK_H_
#define TERNOX_NET_LISTEN_CHECK_H_

#include <string>

#include "config/listen_address.h"

// Empty, with `*handle` a listener on `address` (the caller's to close), or why
// the server cannot listen there (an address this machine does not have, a port
// another program holds, ...), with `*handle` -1.
std::string OpenListenAddress(const ListenAddress& address, int* handle);

#endif  // TERNOX_NET_LISTEN_CHECK_H_
