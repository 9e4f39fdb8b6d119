// A small event loop: handles watched for readiness and timers, each with its
// callback and private data. One thread runs a loop; nothing else touches it.
#ifndef TERNOX_NET_EVENT_LOOP_H_
#define TERNOX_NET_EVENT_LOOP_H_

#include <cstdint>
#include <unordered_set>
#include <vector>

struct EventLoop;

// Called when `handle` is ready; `data` as registered.
using ReadyCallback = void (*)(EventLoop* loop, int handle, void* data, bool readable,
                               bool writable);

struct WatchedHandle {
  ReadyCallback callback = nullptr;  // null: not watched
  void* data = nullptr;
};

// Called once when the timer's moment has come.
using TimerCallback = void (*)(EventLoop* loop, void* data);
using LoopTimerId = uint64_t;
constexpr LoopTimerId kNoLoopTimer = 0;

struct LoopTimer {
  LoopTimerId id;
  int64_t at_ms;  // MonotonicMilliseconds
  TimerCallback callback;
  void* data;
};

struct EventLoop {
  int readiness_set = -1;
  std::vector<WatchedHandle> watched;  // indexed by handle
  // A heap, the earliest on top (of those alike, the first added). A cancelled
  // timer stays in it until it comes to the top, or until the cancelled ones are
  // as many as the others and the heap is made again without them.
  std::vector<LoopTimer> timers;
  std::unordered_set<LoopTimerId> pending;  // neither run nor cancelled
  LoopTimerId last_timer_id = kNoLoopTimer;
};

// 0, or the error of creating the readiness set.
int CreateEventLoop(EventLoop* loop);
// Watches `handle` (again) with `callback`; replaces what was watched before. 0, or
// the error (ENOMEM when the table cannot grow); then nothing new is watched.
int WatchHandle(EventLoop* loop, int handle, bool readable, bool writable,
                ReadyCallback callback, void* data);
// Before the handle is closed: no callback for it follows, even in the current round.
void UnwatchHandle(EventLoop* loop, int handle);
// Runs `callback` once, in the first round at or after `at_ms` (MonotonicMilliseconds).
// Adding, cancelling and running a timer take O(log n) of the timers. May fail to
// allocate (std::bad_alloc); then no timer is added.
LoopTimerId AddLoopTimer(EventLoop* loop, int64_t at_ms, TimerCallback callback,
                         void* data);
// No callback of the timer follows; kNoLoopTimer or a timer that ran is harmless.
void CancelLoopTimer(EventLoop* loop, LoopTimerId timer);
// Waits until a handle is ready, the earliest timer is due or `timeout_ms` has
// passed (-1: no limit of its own), runs the callbacks of the handles that are
// ready, then those of the timers that are due. 0, or the error of the wait.
int RunEventLoopOnce(EventLoop* loop, int64_t timeout_ms);

#endif  // TERNOX_NET_EVENT_LOOP_H_
