// The snapshot of the UPS state and the count of waited-for sessions.
#include "net/snapshot.h"

#include <chrono>
#include <condition_variable>

#include "base/thread_annotations.h"
#include "platform/platform.h"

namespace {

// Guards both records below; held for a few assignments at a time. In the daemon by
// the monitor, the server's keeper and the shutdown that waits for the secondaries;
// in the server process by its one thread.
Mutex snapshot_lock;
std::condition_variable_any sessions_changed;
UpsSnapshot snapshot GUARDED_BY(snapshot_lock){false, 0, false, false, -1};
uint32_t waited_sessions GUARDED_BY(snapshot_lock) = 0;

}  // namespace

void PublishUpsState(bool link_up, uint8_t power_state, int64_t delay_ends_ms) {
  MutexLock hold(snapshot_lock);
  snapshot.delay_ends_ms = power_state == kOnBattery ? delay_ends_ms : -1;
  snapshot.link_up = link_up;
  snapshot.power_state = power_state;
}

void PublishLowBattery() {
  MutexLock hold(snapshot_lock);
  snapshot.low_battery = true;
}

void PublishShuttingDown() {
  MutexLock hold(snapshot_lock);
  snapshot.shutting_down = true;
}

UpsSnapshot ReadUpsSnapshot() {
  MutexLock hold(snapshot_lock);
  return snapshot;
}

void TakeUpsSnapshot(const UpsSnapshot& state) {
  MutexLock hold(snapshot_lock);
  bool shutting_down = snapshot.shutting_down;
  snapshot = state;
  snapshot.shutting_down = state.shutting_down || shutting_down;
}

void SetWaitedSessions(uint32_t count) {
  {
    MutexLock hold(snapshot_lock);
    waited_sessions = count;
  }
  sessions_changed.notify_all();
}

uint32_t WaitedSessions() {
  MutexLock hold(snapshot_lock);
  return waited_sessions;
}

uint32_t WaitForWaitedSessions(int64_t limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  MutexLock hold(snapshot_lock);
  while (waited_sessions != 0) {
    if (sessions_changed.wait_until(hold, deadline) == std::cv_status::timeout) break;
  }
  return waited_sessions;
}
