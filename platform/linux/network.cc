// TCP sockets of the network service, its epoll readiness sets, the monotonic clock
// and file permission bits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/linux/retry.h"
#include "platform/platform.h"

int OpenListener(const std::string& address, uint16_t port, int* handle) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return EINVAL;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError();
  int on = 1;
  // An IPv6 address serves IPv6 only: "::" and "0.0.0.0" may both be listed.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (family == AF_INET6 &&
       setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    int error = LastError();
    close(fd);
    return error;
  }
  *handle = fd;
  return 0;
}

static std::string NumericAddress(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    (void)inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text,
                    sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    (void)inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr,
                    text, sizeof text);
  }
  return text;
}

// A descriptor kept in reserve: out of descriptors, it is given up for a moment so
// that a waiting connection can be taken and closed instead of waking the loop
// again and again. It is a copy of standard input, which the process holds for its
// whole life anyway (/dev/null from its start on), so that a sandboxed server,
// which may open nothing, can make it again; without standard input there is none.
static std::once_flag reserve_once;
static int reserve_fd = -1;

static void OpenReserve() { reserve_fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0); }

int AcceptConnection(int listener, int* handle, std::string* peer) {
  std::call_once(reserve_once, OpenReserve);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int fd = RetryOnInterrupt([&] {
    return accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (fd < 0) {
    int error = LastError();
    if ((error == EMFILE || error == ENFILE) && reserve_fd >= 0) {
      close(reserve_fd);
      int dropped = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (dropped >= 0) close(dropped);
      OpenReserve();
    }
    return error == EWOULDBLOCK ? EAGAIN : error;
  }
  *handle = fd;
  *peer = NumericAddress(address);
  return 0;
}

size_t RaiseDescriptorLimit(size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;  // cannot fail: assume it
  auto want = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
    rlimit raised{want, limit.rlim_max == RLIM_INFINITY ? limit.rlim_max
                                                        : std::max(limit.rlim_max, want)};
    // EPERM: beyond the hard limit without the right; EINVAL: beyond the system's
    // own bound (fs.nr_open). Then as far as the hard limit goes.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else if (limit.rlim_max != limit.rlim_cur) {
      raised = rlimit{std::min(limit.rlim_max, want), limit.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > want) return wanted;
  return static_cast<size_t>(limit.rlim_cur);
}

int ReceiveBytes(int handle, char* buffer, size_t capacity, size_t* count) {
  *count = 0;
  ssize_t n = RetryOnInterrupt([&] { return recv(handle, buffer, capacity, 0); });
  if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : LastError();
  *count = static_cast<size_t>(n);
  return 0;
}

bool PeerHasClosed(int handle) {
  char byte = 0;
  ssize_t n =
      RetryOnInterrupt([&] { return recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

namespace {
constexpr int kSilentSeconds = 1;
constexpr int kProbeIntervalSeconds = 1;
constexpr int kUnansweredProbes = 5;
}  // namespace

int64_t PeerProbeMilliseconds() {
  // The kernel gives up one interval after the last unanswered probe; a second more
  // for the reset or the failure to reach the process.
  return (kSilentSeconds + kProbeIntervalSeconds * kUnansweredProbes + 1) * int64_t{1000};
}

int ProbePeer(int handle) {
  const int on = 1;
  if (setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &kSilentSeconds, sizeof(int)) != 0 ||
      setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &kProbeIntervalSeconds, sizeof(int)) != 0 ||
      setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &kUnansweredProbes, sizeof(int)) != 0 ||
      setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    return LastError();
  return 0;
}

int EndPeerProbe(int handle) {
  const int off = 0;
  return setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off) == 0 ? 0 : LastError();
}

int SendBytes(int handle, const char* bytes, size_t size, size_t* sent) {
  *sent = 0;
  ssize_t n = RetryOnInterrupt(
      [&] { return send(handle, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : LastError();
  *sent = static_cast<size_t>(n);
  return 0;
}

void CloseConnection(int handle) { close(handle); }  // Nothing to do if it fails.

int CreateReadinessSet(int* set) {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return LastError();
  *set = fd;
  return 0;
}

int WatchReadiness(int set, int handle, bool readable, bool writable) {
  epoll_event event{};
  event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  event.data.fd = handle;
  if (epoll_ctl(set, EPOLL_CTL_MOD, handle, &event) == 0) return 0;
  if (errno != ENOENT) return LastError();
  if (epoll_ctl(set, EPOLL_CTL_ADD, handle, &event) == 0) return 0;
  return LastError();
}

void ForgetReadiness(int set, int handle) {
  epoll_event unused{};
  (void)epoll_ctl(set, EPOLL_CTL_DEL, handle, &unused);  // gone already: nothing to do
}

int WaitForReadiness(int set, ReadyHandle* ready, size_t capacity, int64_t timeout_ms,
                     size_t* count) {
  *count = 0;
  constexpr size_t kBatch = 64;
  epoll_event events[kBatch];
  int most = static_cast<int>(capacity < kBatch ? capacity : kBatch);
  int timeout = timeout_ms < 0 ? -1
                               : (timeout_ms > 1000000000 ? 1000000000
                                                          : static_cast<int>(timeout_ms));
  int n = epoll_wait(set, events, most, timeout);
  if (n < 0) return errno == EINTR ? 0 : LastError();
  for (int i = 0; i < n; ++i) {
    ready[i].handle = events[i].data.fd;
    ready[i].readable = (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    ready[i].writable = (events[i].events & EPOLLOUT) != 0;
  }
  *count = static_cast<size_t>(n);
  return 0;
}

int CreateWakeHandle(int* handle) {
  *handle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return *handle >= 0 ? 0 : LastError();
}

void WakeHandle(int handle) {
  uint64_t one = 1;
  // Fails only when the count is full, and then a wake-up is pending anyway.
  (void)RetryOnInterrupt([&] { return write(handle, &one, sizeof one); });
}

void TakeWakeUps(int handle) {
  uint64_t count = 0;
  // EAGAIN: nothing was pending.
  (void)RetryOnInterrupt([&] { return read(handle, &count, sizeof count); });
}
