// What the daemon does between two cycles of the monitor loop: pet the service
// manager's watchdog, and act on SIGHUP (reload) and SIGTERM / SIGINT (stop).
#ifndef TERNOX_CORE_DAEMON_SIGNALS_H_
#define TERNOX_CORE_DAEMON_SIGNALS_H_

#include "base/byte_string.h"

// Main thread, at the end of every cycle, DaemonMutex not held. Signals are acted
// on with DaemonMutex taken, so a shutdown sequence (which keeps it for good)
// leaves them without effect.
void EndOfCycle();

// SIGHUP: LoadSettings again under DaemonMutex. A file that can no longer be read,
// or one with a problem in its text, keeps the old settings; a changed PORT is
// opened anew, and one that cannot be opened keeps the old settings and port.
void ReloadSettings();

#endif  // TERNOX_CORE_DAEMON_SIGNALS_H_
