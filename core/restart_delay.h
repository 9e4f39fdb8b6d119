// How long the daemon waits before it starts an ended network server again.
#ifndef TERNOX_CORE_RESTART_DELAY_H_
#define TERNOX_CORE_RESTART_DELAY_H_

#include <algorithm>
#include <cstdint>

inline constexpr int64_t kFirstRestartDelayMs = 1000;
inline constexpr int64_t kLongestRestartDelayMs = 60 * 1000;
// A server that ran this long starts again after the first delay.
inline constexpr int64_t kLongRunMs = 60 * 1000;

// The delay after `delay_ms`: twice as long, never longer than the longest.
inline int64_t NextRestartDelayMs(int64_t delay_ms) {
  return std::min(delay_ms * 2, kLongestRestartDelayMs);
}

#endif  // TERNOX_CORE_RESTART_DELAY_H_
