// A small event loop: handles watched for readiness, each with its callback and
// private data. One thread runs a loop; nothing else touches it.
#ifndef TERNOX_NET_EVENT_LOOP_H_
#define TERNOX_NET_EVENT_LOOP_H_

#include <cstdint>
#include <vector>

struct EventLoop;

// Called when `handle` is ready; `data` as registered.
using ReadyCallback = void (*)(EventLoop* loop, int handle, void* data, bool readable,
                               bool writable);

struct WatchedHandle {
  ReadyCallback callback = nullptr;  // null: not watched
  void* data = nullptr;
};

struct EventLoop {
  int readiness_set = -1;
  std::vector<WatchedHandle> watched;  // indexed by handle
};

// 0, or the error of creating the readiness set.
int CreateEventLoop(EventLoop* loop);
// Watches `handle` (again) with `callback`; replaces what was watched before.
int WatchHandle(EventLoop* loop, int handle, bool readable, bool writable,
                ReadyCallback callback, void* data);
// Before the handle is closed: no callback for it follows, even in the current round.
void UnwatchHandle(EventLoop* loop, int handle);
// Waits at most `timeout_ms` (-1: until a handle is ready) and runs the callbacks of
// the handles that are ready. 0, or the error of the wait.
int RunEventLoopOnce(EventLoop* loop, int64_t timeout_ms);

#endif  // TERNOX_NET_EVENT_LOOP_H_
