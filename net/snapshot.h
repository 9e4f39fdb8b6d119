// What the network server knows of the daemon: a small snapshot of the UPS state,
// written by the monitor (its owner) and sent to the server process, which holds
// its own copy. Nothing here
// takes DaemonMutex; each operation holds the snapshot's own short lock only.
#ifndef TERNOX_NET_SNAPSHOT_H_
#define TERNOX_NET_SNAPSHOT_H_

#include <cstdint>

#include "base/power_state.h"

struct UpsSnapshot {
  bool link_up;           // in contact with the UPS (false before the first contact)
  uint8_t power_state;    // kOnLine, kOnBattery or kBoost
  bool low_battery;       // the UPS reported its battery low
  bool shutting_down;     // the primary's shutdown has begun: FSD
  int64_t delay_ends_ms;  // monotonic end of the running shutdown delay; -1 none
};

// Monitor side: the link and power state after an event changed them. On battery
// the shown shutdown delay runs to `delay_ends_ms` (the monitor's own deadline);
// any other state shows none.
void PublishUpsState(bool link_up, uint8_t power_state, int64_t delay_ends_ms);
void PublishLowBattery();
// From now until the process ends the UPS is shown in forced shutdown.
void PublishShuttingDown();

UpsSnapshot ReadUpsSnapshot();

// Server process: the state the daemon sent. Once in forced shutdown (the daemon's
// or the server's own mark of an FSD it handed on), the UPS stays so.
void TakeUpsSnapshot(const UpsSnapshot& state);

#endif  // TERNOX_NET_SNAPSHOT_H_
