// The control queue's in-process side: requests other threads hand to the control
// thread, with no file-system path on the way.
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "gtest/gtest.h"
#include "platform/platform.h"

namespace {

TEST(InProcessRequestTest, TakenInOrderAsThisProcessUsersRequests) {
  ASSERT_EQ(PostInProcessRequest(2), 0);
  ASSERT_EQ(PostInProcessRequest(4), 0);
  for (uint32_t expected : {2u, 4u}) {
    uint32_t value = 0;
    uint32_t sender = 12345;
    ASSERT_EQ(ReadControlRequest(&value, &sender), 0);
    EXPECT_EQ(value, expected);
    EXPECT_EQ(sender, static_cast<uint32_t>(geteuid()));
  }
}

TEST(InProcessRequestTest, WakesAReaderThatWaits) {
  // Detached, so that a reader that is never woken fails the test instead of
  // holding it.
  auto reading = std::make_shared<std::promise<uint32_t>>();
  std::future<uint32_t> taken = reading->get_future();
  std::thread([reading] {
    uint32_t value = 0;
    uint32_t sender = 0;
    reading->set_value(ReadControlRequest(&value, &sender) == 0 ? value : 0);
  }).detach();
  // The reader waits: nothing has been posted yet.
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(PostInProcessRequest(3), 0);
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 3u);
}

}  // namespace
