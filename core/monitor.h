// The monitor loop: polls the UPS, follows the link and power states, fires events.
#ifndef TERNOX_CORE_MONITOR_H_
#define TERNOX_CORE_MONITOR_H_

#include <cstdint>

#include "base/byte_string.h"
#include "base/power_state.h"
#include "platform/platform.h"

// Only the main thread reads or changes it, inside a cycle (DaemonMutex owned).
struct MonitorState {
  bool LinkUp;
  uint32_t GoodPolls;
  uint32_t FailedPolls;
  bool FirstLinkEvent;   // the next link event is the first since start: no hook
  bool LossUnannounced;  // a failed start-up contact may still be announced
  uint8_t PowerState;
  TimerHandle ShutdownTimer;  // not cleared when stopped
  // Monotonic end of the shutdown delay that began on battery last (-1: none yet):
  // the timer and what the network server shows both run to it.
  int64_t ShutdownEndsMs = -1;
};
extern MonitorState Monitor;
// Posted when the shutdown delay has run out.
extern EventSemaphore ShutdownTimerSem;

void ResetMonitorState();

// Applies the outcome of one poll, as UpsTransact gave it, to the state, firing
// the events it calls for. The link state decides which poll it was.
void TakePollResult(int32_t result, const ByteString& reply);

// Runs for ever on the main thread.
[[noreturn]] void MonitorLoop();

#endif  // TERNOX_CORE_MONITOR_H_
