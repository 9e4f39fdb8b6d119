// The guessing guard with a clock of the test's: the slowing of an address for a
// name, the bound of an account over every address, and the addresses that have
// logged in before.
#include "net/login_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t kStart = 1000000;

// Judges one login at `now` when its turn has come; the turn it got in `*turn`.
bool Judge(LoginGuard* guard, const std::string& key, const std::string& account,
           bool right, int64_t now, int64_t* turn = nullptr) {
  int64_t at = LoginTurn(guard, key, account, now);
  if (turn != nullptr) *turn = at;
  if (at != 0) return false;
  LoginJudged(guard, key, account, right, now);
  return true;
}

TEST(LoginGuardTest, AnAddressWaitsForANameAfterItsSecondRefusalDoublingToEight) {
  LoginGuard guard;
  static const int64_t kWaits[] = {0, 0, 1000, 2000, 4000, 8000, 8000};
  int64_t now = kStart;
  for (int64_t wait : kWaits) {
    SCOPED_TRACE(wait);
    if (wait > 0) {
      EXPECT_EQ(LoginTurn(&guard, "192.0.2.7", "mon", now + wait - 1), now + wait);
      // Another name of that address, and another address, are not slowed.
      EXPECT_EQ(LoginTurn(&guard, "192.0.2.7", "boss", now), 0);
      EXPECT_EQ(LoginTurn(&guard, "192.0.2.8", "mon", now), 0);
    }
    now += wait;
    ASSERT_TRUE(Judge(&guard, "192.0.2.7", "mon", false, now));
  }
}

TEST(LoginGuardTest, ASuccessEndsTheSlowingOfItsNameOnly) {
  LoginGuard guard;
  int64_t now = kStart;
  // One wrong guess of boss, one good login of mon, and so on, from one address:
  // boss is slowed all the same.
  int64_t turn = 0;
  int judged = 0;
  for (int round = 0; round < 40; ++round, now += 100) {
    judged += Judge(&guard, "192.0.2.7", "boss", false, now, &turn);
    ASSERT_TRUE(Judge(&guard, "192.0.2.7", "mon", true, now));
  }
  // 4 s: two at once, then 1 s and 2 s later.
  EXPECT_EQ(judged, 4);
  ASSERT_TRUE(Judge(&guard, "192.0.2.7", "boss", true, turn));
  EXPECT_EQ(LoginTurn(&guard, "192.0.2.7", "boss", turn), 0);
}

TEST(LoginGuardTest, AnAddressRefusedForMoreThanThreeNamesIsSlowedForEveryName) {
  LoginGuard guard;
  int64_t now = kStart;
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(Judge(&guard, "k", name, false, now));
  EXPECT_EQ(LoginTurn(&guard, "k", "e", now), 0);
  ASSERT_TRUE(Judge(&guard, "k", "d", false, now));
  EXPECT_EQ(LoginTurn(&guard, "k", "e", now), now + 4000);
  EXPECT_EQ(LoginTurn(&guard, "other", "e", now), 0);
}

TEST(LoginGuardTest, AnAccountIsJudgedAboutOnceASecondWhateverTheAddresses) {
  LoginGuard guard;
  int64_t now = kStart;
  int judged = 0;
  // A new address for every guess, 100 guesses a second for a minute.
  for (int i = 0; i < 6000; ++i, now += 10) {
    std::string key = "10." + std::to_string(i / 65536) + "." +
                      std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    judged += Judge(&guard, key, "boss", false, now);
  }
  EXPECT_GE(judged, 60);
  EXPECT_LE(judged, 60 + static_cast<int>(kAccountBurst));
  // Names that are no account share one bound.
  judged = 0;
  for (int i = 0; i < 100; ++i)
    judged += Judge(&guard, "10.9." + std::to_string(i), "", false, now);
  EXPECT_EQ(judged, static_cast<int>(kAccountBurst));
}

TEST(LoginGuardTest, RightPasswordsFromManyNewAddressesAreJudgedAtOnce) {
  LoginGuard guard;
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(Judge(&guard, "10.0." + std::to_string(i), "mon", true, kStart)) << i;
  // And they leave the bound of wrong ones as it was.
  int judged = 0;
  for (int i = 0; i < 100; ++i)
    judged += Judge(&guard, "10.1." + std::to_string(i), "mon", false, kStart);
  EXPECT_EQ(judged, static_cast<int>(kAccountBurst));
}

TEST(LoginGuardTest, AnAddressThatLoggedInBeforeIsJudgedAtOnceDuringAFlood) {
  LoginGuard guard;
  SetKnownAccounts(&guard.known, {"mon", "boss"});
  int64_t now = kStart;
  ASSERT_TRUE(Judge(&guard, "192.0.2.7", "mon", true, now));
  for (int i = 0; i < 1000; ++i) {
    for (const char* account : {"mon", "boss"})
      Judge(&guard, "10.0." + std::to_string(i), account, false, now);
  }
  EXPECT_EQ(LoginTurn(&guard, "10.1.0.1", "mon", now), now + kAccountJudgementIntervalMs);
  EXPECT_EQ(LoginTurn(&guard, "192.0.2.7", "mon", now), 0);
  // Known for that account only.
  EXPECT_EQ(LoginTurn(&guard, "192.0.2.7", "boss", now), now + kAccountJudgementIntervalMs);
}

TEST(LoginGuardTest, TablesStayBoundedUnderEndlessNewAddresses) {
  LoginGuard guard;
  SetKnownAccounts(&guard.known, {"mon"});
  int64_t now = kStart;
  for (int i = 0; i < 20000; ++i, now += kAccountJudgementIntervalMs) {
    std::string key = "2001:db8:" + std::to_string(i) + "::/64";
    Judge(&guard, key, "mon", i % 7 == 0, now);
  }
  EXPECT_LE(guard.names.order.size(), kMostGuessRecords);
  EXPECT_EQ(guard.names.index.size(), guard.names.order.size());
  EXPECT_LE(guard.addresses.order.size(), kMostGuessingAddresses);
  EXPECT_LE(KnownLoginCount(guard.known), kMostKnownLogins);
  EXPECT_LE(guard.accounts.size(), 1u);
}

}  // namespace
