// What the Linux implementation's ways of starting a child share.
#ifndef TERNOX_PLATFORM_LINUX_SPAWN_H_
#define TERNOX_PLATFORM_LINUX_SPAWN_H_

#include <spawn.h>

// Attributes for a child that starts clean, whatever the daemon did to its own
// signals (it ignores SIGPIPE, its threads block some): every signal at its
// default and none blocked, plus `extra_flags`. Destroyed by the caller.
void InitCleanSpawnAttributes(posix_spawnattr_t* attributes, short extra_flags);

// How a collected wait status reads: the exit code, or 128 + N for signal N.
int ExitCodeOf(int status);

#endif  // TERNOX_PLATFORM_LINUX_SPAWN_H_
