// The snapshot of the UPS state and the count of waited-for sessions.
#include "net/snapshot.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/platform.h"

namespace {

// Guards both records below; held for a few assignments at a time.
std::mutex snapshot_lock;
std::condition_variable sessions_changed;
UpsSnapshot snapshot{false, 0, false, false, -1};
uint32_t waited_sessions = 0;

}  // namespace

void PublishUpsState(bool link_up, uint8_t power_state, int32_t delay_seconds) {
  int64_t now = MonotonicMilliseconds();
  std::lock_guard<std::mutex> hold(snapshot_lock);
  if (power_state == 1 && snapshot.power_state != 1) {
    snapshot.delay_ends_ms = now + static_cast<int64_t>(delay_seconds) * 1000;
  } else if (power_state != 1) {
    snapshot.delay_ends_ms = -1;
  }
  snapshot.link_up = link_up;
  snapshot.power_state = power_state;
}

void PublishLowBattery() {
  std::lock_guard<std::mutex> hold(snapshot_lock);
  snapshot.low_battery = true;
}

void PublishShuttingDown() {
  std::lock_guard<std::mutex> hold(snapshot_lock);
  snapshot.shutting_down = true;
}

UpsSnapshot ReadUpsSnapshot() {
  std::lock_guard<std::mutex> hold(snapshot_lock);
  return snapshot;
}

void AddWaitedSession() {
  std::lock_guard<std::mutex> hold(snapshot_lock);
  ++waited_sessions;
}

void RemoveWaitedSession() {
  {
    std::lock_guard<std::mutex> hold(snapshot_lock);
    if (waited_sessions > 0) --waited_sessions;
  }
  sessions_changed.notify_all();
}

uint32_t WaitedSessions() {
  std::lock_guard<std::mutex> hold(snapshot_lock);
  return waited_sessions;
}

uint32_t WaitForWaitedSessions(int64_t limit_ms) {
  std::unique_lock<std::mutex> hold(snapshot_lock);
  (void)sessions_changed.wait_for(hold, std::chrono::milliseconds(limit_ms),
                                  [] { return waited_sessions == 0; });
  return waited_sessions;
}
