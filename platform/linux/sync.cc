// In-process event semaphores, interval timers, threads and priorities.
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/platform.h"

void PostEventSemaphore(EventSemaphore* sem) { sem->posts.fetch_add(1); }
void ResetEventSemaphore(EventSemaphore* sem) { sem->posts.store(0); }
uint32_t QueryEventSemaphore(const EventSemaphore* sem) { return sem->posts.load(); }

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  TimerHandle id;
  Clock::time_point due;
  Clock::duration interval;
  EventSemaphore* sem;
};

// One thread serves every timer of the process. Timers are posted and removed
// under `lock`, so a stopped timer posts no more once StopIntervalTimer returns.
struct TimerService {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Timer> timers;
  TimerHandle next_id = 1;
  bool thread_running = false;
  // When the service thread wakes next by itself; a timer due later needs no wake-up.
  Clock::time_point wake_at = Clock::time_point::max();
};

// Never destroyed: the service thread may still wait on it while the process exits.
TimerService& Service() {
  static TimerService* service = new TimerService;
  return *service;
}

// New threads start at normal priority (the policy resets on fork); the timer
// thread takes the priority of the thread that started it, so that a timer is
// never late behind work of lower priority.
void ServeTimers(int policy, sched_param param) {
  (void)sched_setscheduler(0, policy, &param);
  TimerService& service = Service();
  std::unique_lock<std::mutex> hold(service.lock);
  for (;;) {
    if (service.timers.empty()) {
      service.wake_at = Clock::time_point::max();
      service.changed.wait(hold);
      continue;
    }
    Clock::time_point earliest = service.timers.front().due;
    for (const Timer& timer : service.timers) earliest = std::min(earliest, timer.due);
    Clock::time_point now = Clock::now();
    if (now < earliest) {
      service.wake_at = earliest;
      service.changed.wait_until(hold, earliest);
      continue;
    }
    for (Timer& timer : service.timers) {
      if (timer.due > now) continue;
      PostEventSemaphore(timer.sem);
      timer.due += timer.interval;
      if (timer.due <= now) timer.due = now + timer.interval;  // Late: no burst.
    }
  }
}

}  // namespace

TimerHandle StartIntervalTimer(int64_t interval_ms, EventSemaphore* sem) {
  TimerService& service = Service();
  std::lock_guard<std::mutex> hold(service.lock);
  TimerHandle id = service.next_id++;
  if (interval_ms <= 0) {
    PostEventSemaphore(sem);
    return id;
  }
  Clock::duration interval = std::chrono::milliseconds(interval_ms);
  Clock::time_point due = Clock::now() + interval;
  service.timers.push_back(Timer{id, due, interval, sem});
  if (!service.thread_running) {
    service.thread_running = true;
    sched_param param{};
    int policy = sched_getscheduler(0);
    if (policy == -1 || sched_getparam(0, &param) != 0) {
      policy = SCHED_OTHER;
      param = sched_param{};
    }
    std::thread(ServeTimers, policy, param).detach();
  }
  if (due < service.wake_at) service.changed.notify_one();
  return id;
}

void StopIntervalTimer(TimerHandle timer) {
  if (timer == kNoTimer) return;
  TimerService& service = Service();
  std::lock_guard<std::mutex> hold(service.lock);
  std::erase_if(service.timers, [timer](const Timer& t) { return t.id == timer; });
}

void StartDetachedThread(void (*body)()) { std::thread(body).detach(); }

void RaiseThreadPriority(int step) {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR) + 9 + step;
  // Refused without the right to real-time scheduling; the program runs on at
  // normal priority then.
  (void)sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param);
}
