// The event loop over the platform's readiness sets.
#include "net/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/platform.h"

int CreateEventLoop(EventLoop* loop) { return CreateReadinessSet(&loop->readiness_set); }

int WatchHandle(EventLoop* loop, int handle, bool readable, bool writable,
                ReadyCallback callback, void* data) {
  if (handle < 0) return EBADF;
  // Grown first, so that a failure leaves nothing watched.
  if (static_cast<size_t>(handle) >= loop->watched.size()) {
    try {
      loop->watched.resize(static_cast<size_t>(handle) + 1);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }
  if (int error = WatchReadiness(loop->readiness_set, handle, readable, writable)) {
    return error;
  }
  loop->watched[static_cast<size_t>(handle)] = WatchedHandle{callback, data};
  return 0;
}

void UnwatchHandle(EventLoop* loop, int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= loop->watched.size()) return;
  ForgetReadiness(loop->readiness_set, handle);
  loop->watched[static_cast<size_t>(handle)] = WatchedHandle{};
}

namespace {

// The order of the heap: true when `a` comes after `b`.
bool Later(const LoopTimer& a, const LoopTimer& b) {
  return a.at_ms != b.at_ms ? a.at_ms > b.at_ms : a.id > b.id;
}

// Takes the cancelled timers off the top, so that the top is a pending one.
void DropCancelledTop(EventLoop* loop) {
  while (!loop->timers.empty() && loop->pending.count(loop->timers.front().id) == 0) {
    std::pop_heap(loop->timers.begin(), loop->timers.end(), Later);
    loop->timers.pop_back();
  }
}

// Runs the callbacks of the timers due at `now`, each once. A callback may add or
// cancel timers: those it adds run in a later round, and when one of them is due
// already, the round ends there (the next one begins at once).
void RunDueTimers(EventLoop* loop, int64_t now) {
  LoopTimerId newest = loop->last_timer_id;
  for (;;) {
    DropCancelledTop(loop);
    if (loop->timers.empty()) return;
    LoopTimer timer = loop->timers.front();
    if (timer.at_ms > now || timer.id > newest) return;
    std::pop_heap(loop->timers.begin(), loop->timers.end(), Later);
    loop->timers.pop_back();
    loop->pending.erase(timer.id);
    timer.callback(loop, timer.data);
  }
}

}  // namespace

LoopTimerId AddLoopTimer(EventLoop* loop, int64_t at_ms, TimerCallback callback,
                         void* data) {
  LoopTimerId id = loop->last_timer_id + 1;
  loop->timers.reserve(loop->timers.size() + 1);
  loop->pending.insert(id);
  loop->last_timer_id = id;
  loop->timers.push_back(LoopTimer{id, at_ms, callback, data});  // room is reserved
  std::push_heap(loop->timers.begin(), loop->timers.end(), Later);
  return id;
}

void CancelLoopTimer(EventLoop* loop, LoopTimerId timer) {
  if (timer == kNoLoopTimer || loop->pending.erase(timer) == 0) return;
  if (loop->timers.size() <= 2 * loop->pending.size() + 16) return;
  std::erase_if(loop->timers,
                [loop](const LoopTimer& t) { return loop->pending.count(t.id) == 0; });
  std::make_heap(loop->timers.begin(), loop->timers.end(), Later);
}

int RunEventLoopOnce(EventLoop* loop, int64_t timeout_ms) {
  DropCancelledTop(loop);
  if (!loop->timers.empty()) {
    int64_t earliest = loop->timers.front().at_ms;
    int64_t until_timer = std::max<int64_t>(0, earliest - MonotonicMilliseconds());
    if (timeout_ms < 0 || until_timer < timeout_ms) timeout_ms = until_timer;
  }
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
  if (!loop->timers.empty()) RunDueTimers(loop, MonotonicMilliseconds());
  return 0;
}
