// The event loop over the platform's readiness sets.
#include "net/event_loop.h"

#include <cerrno>

#include "platform/platform.h"

int CreateEventLoop(EventLoop* loop) { return CreateReadinessSet(&loop->readiness_set); }

int WatchHandle(EventLoop* loop, int handle, bool readable, bool writable,
                ReadyCallback callback, void* data) {
  if (handle < 0) return EBADF;
  if (int error = WatchReadiness(loop->readiness_set, handle, readable, writable)) {
    return error;
  }
  if (static_cast<size_t>(handle) >= loop->watched.size()) {
    loop->watched.resize(static_cast<size_t>(handle) + 1);
  }
  loop->watched[static_cast<size_t>(handle)] = WatchedHandle{callback, data};
  return 0;
}

void UnwatchHandle(EventLoop* loop, int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= loop->watched.size()) return;
  ForgetReadiness(loop->readiness_set, handle);
  loop->watched[static_cast<size_t>(handle)] = WatchedHandle{};
}

int RunEventLoopOnce(EventLoop* loop, int64_t timeout_ms) {
  ReadyHandle ready[64];
  size_t count = 0;
  if (int error = WaitForReadiness(loop->readiness_set, ready, 64, timeout_ms, &count)) {
    return error;
  }
  for (size_t i = 0; i < count; ++i) {
    size_t index = static_cast<size_t>(ready[i].handle);
    // A callback earlier in this round may have closed it, or reused its number.
    if (index >= loop->watched.size()) continue;
    WatchedHandle watched = loop->watched[index];
    if (watched.callback == nullptr) continue;
    watched.callback(loop, ready[i].handle, watched.data, ready[i].readable,
                     ready[i].writable);
  }
  return 0;
}
