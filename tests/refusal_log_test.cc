// What the log is told of refused logins, with a clock of the test's.
#include "net/refusal_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kStart = 1000000;

TEST(RefusalLogTest, OneLineAMinutePerAccountAndOneForEveryOtherName) {
  RefusalLog log;
  std::vector<RefusalLine> due;
  int64_t now = kStart;
  // A minute of a flood: 100 refusals a second of one account, of other names from
  // many addresses, and of the right password from a full address.
  for (int i = 0; i < 6000; ++i, now += 10) {
    std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    CountRefusal(&log, RefusalKind::kLogin, "boss", address, now, &due);
    CountRefusal(&log, RefusalKind::kLogin, "", address, now, &due);
    if (i % 100 == 0) CountRefusal(&log, RefusalKind::kAddressFull, "mon", "10.9.9.9", now, &due);
    TakeDueRefusals(&log, now, &due);
  }
  TakeDueRefusals(&log, kStart + kRefusalLineIntervalMs, &due);
  // The first of each at once, then the count a minute later.
  ASSERT_EQ(due.size(), 6u);
  EXPECT_EQ(due[0].account, "boss");
  EXPECT_EQ(due[0].count, 1u);
  EXPECT_EQ(due[0].address, "10.0.0.0");
  EXPECT_EQ(due[1].account, "");
  EXPECT_EQ(due[2].kind, RefusalKind::kAddressFull);
  EXPECT_EQ(due[2].account, "mon");
  uint32_t boss = 0;
  for (const RefusalLine& line : due) {
    if (line.kind == RefusalKind::kLogin && line.account == "boss") boss += line.count;
  }
  EXPECT_EQ(boss, 6000u);
  EXPECT_EQ(log.records.size(), 3u);
  EXPECT_EQ(NextRefusalLineMs(log), -1);
}

TEST(RefusalLogTest, ALineIsDueAMinuteAfterTheOneBeforeAndQuietRecordsAreForgotten) {
  RefusalLog log;
  std::vector<RefusalLine> due;
  CountRefusal(&log, RefusalKind::kLogin, "mon", "192.0.2.7", kStart, &due);
  EXPECT_EQ(due.size(), 1u);
  EXPECT_EQ(NextRefusalLineMs(log), -1);  // nothing untold: no wake-up
  CountRefusal(&log, RefusalKind::kLogin, "mon", "192.0.2.8", kStart + 5000, &due);
  CountRefusal(&log, RefusalKind::kLogin, "mon", "192.0.2.9", kStart + 6000, &due);
  EXPECT_EQ(due.size(), 1u);
  EXPECT_EQ(NextRefusalLineMs(log), kStart + kRefusalLineIntervalMs);
  TakeDueRefusals(&log, kStart + kRefusalLineIntervalMs - 1, &due);
  EXPECT_EQ(due.size(), 1u);
  TakeDueRefusals(&log, kStart + kRefusalLineIntervalMs, &due);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[1].count, 2u);
  EXPECT_EQ(due[1].address, "192.0.2.9");
  TakeDueRefusals(&log, kStart + 2 * kRefusalLineIntervalMs, &due);
  EXPECT_EQ(due.size(), 2u);
  EXPECT_TRUE(log.records.empty());
  // After a quiet minute, the next one is told at once.
  CountRefusal(&log, RefusalKind::kLogin, "mon", "192.0.2.7", kStart + 200000, &due);
  EXPECT_EQ(due.size(), 3u);
}

}  // namespace
