// The last act of every shutdown path: notice, power-off or reboot, endless sleep.
#ifndef TERNOX_SHUTDOWN_SYSTEM_SHUTDOWN_H_
#define TERNOX_SHUTDOWN_SYSTEM_SHUTDOWN_H_

#include <cstdint>

#include "base/byte_string.h"

// Code 4 reboots; every other code powers the machine off. Never returns.
[[noreturn]] void ShutdownSystem(uint8_t code);

// The commands that ask the init system to power off or reboot; the environment
// variables replace the real ones for tests and rehearsals.
ByteString PowerOffCommand();
ByteString RebootCommand();

#endif  // TERNOX_SHUTDOWN_SYSTEM_SHUTDOWN_H_
