// The event loop's timers: run once each, in the order of their moments, never
// once cancelled, and kept in a heap that cancelled timers do not swell.
#include "net/event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/platform.h"

namespace {

struct Ran {
  std::vector<int> order;
};
Ran* ran = nullptr;
std::vector<int> numbers;  // each timer's data points at its number

void Record(EventLoop*, void* data) { ran->order.push_back(*static_cast<int*>(data)); }

class EventLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateEventLoop(&loop_), 0);
    ran = &ran_;
  }
  void TearDown() override {
    CloseConnection(loop_.readiness_set);
    ran = nullptr;
  }
  EventLoop loop_;
  Ran ran_;
};

TEST_F(EventLoopTest, DueTimersRunOnceInTheOrderOfTheirMomentsAndCancelledNever) {
  int64_t now = MonotonicMilliseconds();
  std::mt19937 random(7);
  numbers.resize(3000);
  std::vector<LoopTimerId> ids;
  std::vector<int64_t> at(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    numbers[i] = static_cast<int>(i);
    // Most due already, some an hour away; several at the same moment.
    at[i] = i % 10 == 0 ? now + 3600 * 1000 : now - static_cast<int64_t>(random() % 500);
    ids.push_back(AddLoopTimer(&loop_, at[i], Record, &numbers[i]));
  }
  for (size_t i = 0; i < ids.size(); i += 3) CancelLoopTimer(&loop_, ids[i]);
  ASSERT_EQ(RunEventLoopOnce(&loop_, 0), 0);
  std::vector<int> expected;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i % 3 != 0 && i % 10 != 0) expected.push_back(static_cast<int>(i));
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [&](int a, int b) { return at[a] < at[b]; });
  EXPECT_EQ(ran_.order, expected);
  // Run or cancelled: cancelling again is harmless, and nothing runs twice.
  for (LoopTimerId id : ids) {
    if (id % 10 != 1) CancelLoopTimer(&loop_, id);
  }
  ran_.order.clear();
  ASSERT_EQ(RunEventLoopOnce(&loop_, 0), 0);
  EXPECT_TRUE(ran_.order.empty());
  EXPECT_EQ(loop_.pending.size(), 200u);  // the hour-away ones not cancelled
}

void AddOneDueNow(EventLoop* loop, void* data) {
  Record(loop, data);
  AddLoopTimer(loop, MonotonicMilliseconds() - 1, Record, &numbers[1]);
}

TEST_F(EventLoopTest, ATimerAddedByACallbackRunsInTheNextRound) {
  numbers = {0, 1};
  AddLoopTimer(&loop_, MonotonicMilliseconds() - 1, AddOneDueNow, &numbers[0]);
  ASSERT_EQ(RunEventLoopOnce(&loop_, 0), 0);
  EXPECT_EQ(ran_.order, std::vector<int>{0});
  ASSERT_EQ(RunEventLoopOnce(&loop_, 0), 0);  // at once: a timer is due
  EXPECT_EQ(ran_.order, (std::vector<int>{0, 1}));
}

// Waiting logins each hold a timer and most are cancelled before their time (the
// connection closed): the heap holds at most about twice the pending ones.
TEST_F(EventLoopTest, CancelledTimersDoNotSwellTheHeap) {
  numbers = {0};
  int64_t far = MonotonicMilliseconds() + 3600 * 1000;
  std::vector<LoopTimerId> live;
  for (int i = 0; i < 200000; ++i) {
    live.push_back(AddLoopTimer(&loop_, far + i % 1000, Record, &numbers[0]));
    if (live.size() > 100) {
      CancelLoopTimer(&loop_, live.front());
      live.erase(live.begin());
    }
    ASSERT_LE(loop_.timers.size(), 2 * loop_.pending.size() + 17) << i;
  }
  EXPECT_EQ(loop_.pending.size(), 100u);
}

}  // namespace
