// Looking up a server's addresses without waiting past a deadline.
#ifndef TERNOX_PLATFORM_LINUX_RESOLVER_H_
#define TERNOX_PLATFORM_LINUX_RESOLVER_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct ServerAddress {
  sockaddr_storage bytes;
  socklen_t size;
};

// The TCP addresses of `host` on `port`, in the resolver's order. 0, ETIMEDOUT at
// the deadline (the look-up goes on in the background), EHOSTUNREACH when the host
// has none, or another error.
int ResolveServer(const std::string& host, uint16_t port, int64_t deadline,
                  std::vector<ServerAddress>* addresses);

#endif  // TERNOX_PLATFORM_LINUX_RESOLVER_H_
