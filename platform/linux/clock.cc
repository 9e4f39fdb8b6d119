// Local date and time, and sleeping.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

// Wall-clock reads go through a replaceable function held in one atomic pointer; sleeping and the
// monotonic readings never consult it.
static std::atomic<LocalDateTime (*)()> clock_override{nullptr};

void SetClockForTesting(LocalDateTime (*clock)()) { clock_override.store(clock); }

LocalDateTime CurrentLocalTime() {
  if (auto clock = clock_override.load()) return clock();
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return LocalDateTime{1970, 1, 1, 0, 0, 0};
  // struct tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2.
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

void SleepMilliseconds(int64_t milliseconds) {
  if (milliseconds <= 0) return;
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the unslept time in `left`, so the retry waits only for the
  // remainder.
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

void SleepForever() {
  // pause() returns after each handled signal, hence the loop.
  for (;;) pause();
}

int64_t MonotonicMicroseconds() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  // Widened before multiplying, so the product is 64-bit whatever the size of time_t.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t MonotonicMilliseconds() { return MonotonicMicroseconds() / 1000; }
