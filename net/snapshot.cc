// The snapshot of the UPS state.
#include "net/snapshot.h"

#include "base/thread_annotations.h"
#include "platform/platform.h"

namespace {

// Held for a few assignments at a time. In the daemon by the monitor, the server's
// keeper and the shutdown; in the server process by its one thread.
Mutex snapshot_lock;
UpsSnapshot snapshot GUARDED_BY(snapshot_lock){false, 0, false, false, -1};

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

