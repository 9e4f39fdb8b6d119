// Threads of the Linux implementation: every one gets the same small stack, so
// that locked memory stays small.
#ifndef TERNOX_PLATFORM_LINUX_THREADS_H_
#define TERNOX_PLATFORM_LINUX_THREADS_H_

// Starts `body(argument)` on a detached thread with the daemon's small stack; 0 or
// the error of pthread_create.
int StartThreadWithSmallStack(void* (*body)(void*), void* argument);

#endif  // TERNOX_PLATFORM_LINUX_THREADS_H_
