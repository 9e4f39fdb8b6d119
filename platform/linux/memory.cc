// Keeping the running daemon's memory in RAM, and the small stacks of its threads
// that make that cheap.
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>

#include "platform/linux/retry.h"
#include "platform/linux/threads.h"
#include "platform/platform.h"

namespace {

// Enough for the deepest path a thread of the daemon takes (a hook's start, a name
// look-up, the shutdown); the sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStackBytes = 8 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kThreadStackBytes = 8 << 20;
#else
constexpr size_t kThreadStackBytes = 256 << 10;
#endif
#else
constexpr size_t kThreadStackBytes = 256 << 10;
#endif

}  // namespace

int StartThreadWithSmallStack(void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return error;
  int error = pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attributes, body, argument);
  (void)pthread_attr_destroy(&attributes);  // fails only for an attribute never made
  return error;
}

int LockMemory() {
  // One heap for every thread: each further arena reserves 64 MiB of address space,
  // which locking would count, and the daemon's few threads never contend for it.
  // Its result is ignored on purpose: a sanitizer's allocator refuses the option,
  // and without it the lock holds all the same, only larger.
  (void)mallopt(M_ARENA_MAX, 1);
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return LastError();
  return 0;
}
