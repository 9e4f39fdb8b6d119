// Helpers shared by the Linux implementation: errno as a result, EINTR retries.
#ifndef TERNOX_PLATFORM_LINUX_RETRY_H_
#define TERNOX_PLATFORM_LINUX_RETRY_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Repeats a system call that failed because a signal interrupted it.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// errno as the positive result callers see; never 0 after a failed call.
inline int LastError() { return errno != 0 ? errno : EIO; }

// Writes all `size` bytes, however many writes it takes; 0 or errno.
inline int WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = RetryOnInterrupt([&] { return write(fd, data, size); });
    if (n < 0) return LastError();
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

#endif  // TERNOX_PLATFORM_LINUX_RETRY_H_
