// Interval timers: posts at the end of every interval, seen by every semaphore
// operation, and no thread of their own.
#include <dirent.h>

#include <chrono>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int ThreadCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// A timer under test, and the number of its interval ends up to a moment.
struct Watched {
  Clock::time_point start;
  milliseconds interval;
  int64_t Ends(Clock::time_point when) const { return (when - start) / interval; }
  // Lets time pass without looking at any semaphore.
  void WaitPast(milliseconds since_start) const {
    ASSERT_TRUE(WaitUntil([&] { return Clock::now() >= start + since_start; }));
  }
};

// A loaded machine may look later than asked: the posts are checked against the
// ends before and after the call, less those already taken away at `from`.
void ExpectPosts(const EventSemaphore& sem, const Watched& timer,
                 Clock::time_point from_early, Clock::time_point from_late) {
  Clock::time_point before = Clock::now();
  int64_t posts = QueryEventSemaphore(&sem);
  Clock::time_point after = Clock::now();
  EXPECT_GE(posts, timer.Ends(before) - timer.Ends(from_late));
  EXPECT_LE(posts, timer.Ends(after) - timer.Ends(from_early));
}

TEST(IntervalTimerTest, PostsAtTheEndOfEveryIntervalWithoutAThread) {
  EventSemaphore sem;
  int threads = ThreadCount();
  Watched watched{Clock::now(), milliseconds(100)};
  TimerHandle timer = StartIntervalTimer(100, &sem);
  EXPECT_EQ(ThreadCount(), threads);
  ASSERT_TRUE(WaitUntil([&] { return QueryEventSemaphore(&sem) >= 1; }));
  EXPECT_GE(Clock::now() - watched.start, milliseconds(100));
  watched.WaitPast(milliseconds(350));
  ExpectPosts(sem, watched, watched.start, watched.start);
  EXPECT_GE(QueryEventSemaphore(&sem), 3u);
  StopIntervalTimer(timer);
  EXPECT_EQ(ThreadCount(), threads);
}

TEST(IntervalTimerTest, ResetForgetsTheEndsBeforeIt) {
  EventSemaphore sem;
  Watched watched{Clock::now(), milliseconds(100)};
  TimerHandle timer = StartIntervalTimer(100, &sem);
  watched.WaitPast(milliseconds(250));
  Clock::time_point reset_early = Clock::now();
  ResetEventSemaphore(&sem);
  Clock::time_point reset_late = Clock::now();
  watched.WaitPast(milliseconds(400));
  ExpectPosts(sem, watched, reset_early, reset_late);
  StopIntervalTimer(timer);
}

TEST(IntervalTimerTest, StopPostsWhatFellDueAndNothingAfter) {
  EventSemaphore sem;
  Watched watched{Clock::now(), milliseconds(50)};
  TimerHandle timer = StartIntervalTimer(50, &sem);
  watched.WaitPast(milliseconds(120));
  Clock::time_point stop_early = Clock::now();
  StopIntervalTimer(timer);
  Clock::time_point stop_late = Clock::now();
  uint32_t posts = QueryEventSemaphore(&sem);
  EXPECT_GE(posts, watched.Ends(stop_early));
  EXPECT_LE(posts, watched.Ends(stop_late));
  watched.WaitPast(milliseconds(300));
  EXPECT_EQ(QueryEventSemaphore(&sem), posts);
  StopIntervalTimer(timer);  // a second stop is harmless
  StopIntervalTimer(kNoTimer);
}

TEST(IntervalTimerTest, ZeroIntervalPostsAtOnce) {
  EventSemaphore sem;
  StartIntervalTimer(0, &sem);
  EXPECT_EQ(QueryEventSemaphore(&sem), 1u);
}

}  // namespace
