// In-process event semaphores, interval timers, threads and priorities.
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/linux/threads.h"
#include "platform/platform.h"

namespace {

struct Timer {
  TimerHandle id;
  int64_t start_us;  // on the monotonic clock
  int64_t interval_us;
  int64_t ends_posted;  // interval ends already added to `sem`
  EventSemaphore* sem;
};

// The timers need no thread of their own: a semaphore is only ever looked at, never
// waited on, so every interval end that has passed is posted the moment anyone
// posts, resets or queries a semaphore (or stops a timer). Observed from outside,
// each timer posts at the end of every interval, as a timer thread would.
struct TimerTable {
  Mutex lock;
  std::vector<Timer> timers GUARDED_BY(lock);
  TimerHandle next_id GUARDED_BY(lock) = 1;
};

std::atomic<int> running_timers{0};

// Never destroyed: another thread may still use it while the process exits.
TimerTable& Table() {
  static TimerTable* table = new TimerTable;
  return *table;
}

// Posts every interval end up to now.
void CatchUp(TimerTable& table) REQUIRES(table.lock) {
  int64_t now_us = MonotonicMicroseconds();
  for (Timer& timer : table.timers) {
    if (now_us < timer.start_us) continue;
    int64_t ends = (now_us - timer.start_us) / timer.interval_us;
    if (ends > timer.ends_posted) {
      timer.sem->posts.fetch_add(static_cast<uint32_t>(ends - timer.ends_posted));
      timer.ends_posted = ends;
    }
  }
}

// Runs `change` after the interval ends so far are posted, none in between.
template <typename Change>
void AfterTimers(Change change) {
  if (running_timers.load() == 0) {
    change();
    return;
  }
  TimerTable& table = Table();
  MutexLock hold(table.lock);
  CatchUp(table);
  change();
}

}  // namespace

void ResetEventSemaphore(EventSemaphore* sem) {
  AfterTimers([sem] { sem->posts.store(0); });
}

uint32_t QueryEventSemaphore(const EventSemaphore* sem) {
  uint32_t posts = 0;
  AfterTimers([sem, &posts] { posts = sem->posts.load(); });
  return posts;
}

TimerHandle StartIntervalTimer(int64_t interval_ms, EventSemaphore* sem) {
  TimerTable& table = Table();
  MutexLock hold(table.lock);
  TimerHandle id = table.next_id++;
  if (interval_ms <= 0) {
    sem->posts.fetch_add(1);
    return id;
  }
  if (table.timers.capacity() == 0) table.timers.reserve(4);
  table.timers.push_back(
      Timer{id, MonotonicMicroseconds(), interval_ms * 1000, 0, sem});
  running_timers.store(static_cast<int>(table.timers.size()));
  return id;
}

void StopIntervalTimer(TimerHandle timer) {
  if (timer == kNoTimer) return;
  TimerTable& table = Table();
  MutexLock hold(table.lock);
  CatchUp(table);  // What fell due before the stop is posted, as it would have been.
  std::erase_if(table.timers, [timer](const Timer& t) { return t.id == timer; });
  running_timers.store(static_cast<int>(table.timers.size()));
}

static void* RunDetachedBody(void* argument) {
  auto* body = static_cast<void (**)()>(argument);
  void (*run)() = *body;
  delete body;
  run();
  return nullptr;
}

int StartDetachedThread(void (*body)()) {
  auto* argument = new (std::nothrow) (void (*)())(body);
  if (argument == nullptr) return ENOMEM;
  int error = StartThreadWithSmallStack(RunDetachedBody, argument);
  if (error != 0) delete argument;
  return error;
}

void RaiseThreadPriority(int step) {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR) + 9 + step;
  // Refused without the right to real-time scheduling; the program runs on at
  // normal priority then.
  (void)sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param);
}
