// The TCP connection of a secondary to its UPS server: connect, send and receive,
// each bounded by a deadline.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/linux/resolver.h"
#include "platform/linux/retry.h"
#include "platform/platform.h"

// Waits until `fd` is ready for `events` or the deadline passes: 0 ready (or in
// error, which the next call on it reports), ETIMEDOUT, or the poll error.
static int WaitForSocket(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0) return ETIMEDOUT;
    pollfd entry{fd, events, 0};
    int n = poll(&entry, 1, static_cast<int>(left));
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return LastError();
  }
}

static int ConnectToAddress(const ServerAddress& address, int64_t deadline, int* handle) {
  int fd = socket(address.bytes.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError();
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.bytes), address.size) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      error = WaitForSocket(fd, POLLOUT, deadline);
      if (error == 0) {
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = LastError();
      }
    }
  }
  if (error != 0) {
    close(fd);  // A socket that never connected: nothing to report about its close.
    return error;
  }
  *handle = fd;
  return 0;
}

int ConnectToServer(const std::string& host, uint16_t port, int64_t deadline,
                    int* handle) {
  std::vector<ServerAddress> addresses;
  int error = ResolveServer(host, port, deadline, &addresses);
  if (error != 0) return error;
  for (const ServerAddress& address : addresses) {
    error = ConnectToAddress(address, deadline, handle);
    if (error == 0 || error == ETIMEDOUT) break;
  }
  return error;
}

int SendToServer(int handle, std::string_view bytes, int64_t deadline) {
  while (!bytes.empty()) {
    ssize_t n = send(handle, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return LastError();
    int error = WaitForSocket(handle, POLLOUT, deadline);
    if (error != 0) return error;
  }
  return 0;
}

int ReceiveFromServer(int handle, char* buffer, size_t capacity, int64_t deadline,
                      size_t* count) {
  *count = 0;
  for (;;) {
    ssize_t n = recv(handle, buffer, capacity, 0);
    if (n >= 0) {
      *count = static_cast<size_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return LastError();
    int error = WaitForSocket(handle, POLLIN, deadline);
    if (error != 0) return error;
  }
}

void CloseServerConnection(int handle) {
  close(
      handle);  // The connection is given up either way; a failed close changes nothing.
}
