// Helpers shared by the Linux implementation: errno as a result, EINTR retries.
#ifndef TERNOX_PLATFORM_LINUX_RETRY_H_
#define TERNOX_PLATFORM_LINUX_RETRY_H_

#include <cerrno>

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

#endif  // TERNOX_PLATFORM_LINUX_RETRY_H_
