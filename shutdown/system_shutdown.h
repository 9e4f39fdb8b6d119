// The last act of every shutdown path: notice, power-off or reboot, endless sleep.
#ifndef TERNOX_SHUTDOWN_SYSTEM_SHUTDOWN_H_
#define TERNOX_SHUTDOWN_SYSTEM_SHUTDOWN_H_

#include <cstdint>

#include "base/byte_string.h"

// What to do when the power-off or reboot command fails: the daemon tries again
// until the machine goes down; a client doing the shutdown itself gives up.
enum class CommandFailure { kTryAgain, kExit };

// Code 4 reboots; every other code powers the machine off. Never returns: after a
// command that worked, `once_going_down` runs (when given) and it sleeps for ever;
// a failed one is logged, then tried again every 30 s (kTryAgain) or reported on
// standard error with exit code 1 (kExit).
[[noreturn]] void ShutdownSystem(uint8_t code,
                                 CommandFailure on_failure = CommandFailure::kTryAgain,
                                 void (*once_going_down)() = nullptr);

// Seconds between two tries of a failed power-off or reboot command: 30, or
// $TERNOX_POWEROFF_RETRY_SECONDS (1 to 30) for tests.
int32_t CommandRetrySeconds();

// The commands that ask the init system to power off or reboot; the environment
// variables replace the real ones for tests and rehearsals.
ByteString PowerOffCommand();
ByteString RebootCommand();

#endif  // TERNOX_SHUTDOWN_SYSTEM_SHUTDOWN_H_
