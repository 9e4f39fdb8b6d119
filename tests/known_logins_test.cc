// The pairs that have logged in: each account within its share, the accounts of the
// users file only, and the list handed on (to a new server, or the file) bounded
// and read back as it was.
#include "net/known_logins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Key(int i) {
  return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
}

TEST(KnownLoginsTest, AHolderOfOnePasswordPushesOutOnlyItsOwnAccountsPairs) {
  KnownLogins known;
  SetKnownAccounts(&known, {"mon", "boss"});
  EXPECT_EQ(known.share, kMostKnownLogins / 2);
  // RememberLogin answers true for a pair that is new to the table, and false for one it already
  // holds or whose name is no account.
  ASSERT_TRUE(RememberLogin(&known, "192.0.2.7", "boss"));
  ASSERT_TRUE(RememberLogin(&known, "192.0.2.8", "mon"));
  EXPECT_FALSE(RememberLogin(&known, "192.0.2.8", "mon"));  // known already
  // Logins of mon from ever new addresses.
  for (int i = 0; i < 3 * static_cast<int>(kMostKnownLogins); ++i)
    RememberLogin(&known, Key(i), "mon");
  EXPECT_TRUE(IsKnownLogin(known, "192.0.2.7", "boss"));
  EXPECT_FALSE(IsKnownLogin(known, "192.0.2.7", "mon"));
  EXPECT_FALSE(IsKnownLogin(known, "192.0.2.8", "mon"));  // its own account's oldest
  EXPECT_FALSE(IsKnownAddress(known, "192.0.2.8"));
  // mon stands at its full share and boss adds its one pair; the addresses come to the same
  // number, since no address here is held by two accounts.
  EXPECT_EQ(KnownLoginCount(known), known.share + 1);
  EXPECT_EQ(known.addresses.size(), known.share + 1);
  // Names that are no account have none.
  EXPECT_FALSE(RememberLogin(&known, "192.0.2.9", "nobody"));
  EXPECT_FALSE(IsKnownAddress(known, "192.0.2.9"));
}

TEST(KnownLoginsTest, AnAccountDroppedFromTheUsersFileDropsItsPairs) {
  KnownLogins known;
  SetKnownAccounts(&known, {"mon", "boss"});
  RememberLogin(&known, "192.0.2.7", "mon");
  RememberLogin(&known, "192.0.2.7", "boss");
  RememberLogin(&known, "192.0.2.8", "boss");
  // In these two calls the answer is true just where pairs were lost: a third account without
  // pairs costs none of the three, while leaving out boss takes its two away.
  EXPECT_FALSE(SetKnownAccounts(&known, {"mon", "boss", "new"}));
  EXPECT_TRUE(SetKnownAccounts(&known, {"mon"}));
  EXPECT_TRUE(IsKnownLogin(known, "192.0.2.7", "mon"));
  EXPECT_TRUE(IsKnownAddress(known, "192.0.2.7"));
  EXPECT_FALSE(IsKnownLogin(known, "192.0.2.7", "boss"));
  EXPECT_FALSE(IsKnownAddress(known, "192.0.2.8"));
  // Many accounts: each keeps the fewest, oldest dropped first.
  std::vector<std::string> many;
  for (int i = 0; i < 8192; ++i) many.push_back("a" + std::to_string(i));
  many.push_back("mon");
  for (int i = 0; i < 10; ++i) RememberLogin(&known, Key(i), "mon");
  EXPECT_TRUE(SetKnownAccounts(&known, many));
  EXPECT_EQ(known.share, kFewestKnownPerAccount);
  EXPECT_EQ(KnownLoginCount(known), kFewestKnownPerAccount);
  EXPECT_TRUE(IsKnownLogin(known, Key(9), "mon"));
  EXPECT_FALSE(IsKnownLogin(known, "192.0.2.7", "mon"));
  EXPECT_EQ(known.addresses.size(), kFewestKnownPerAccount);
}

TEST(KnownLoginsTest, TheListReadBackFromItsFileGivesTheSameTable) {
  KnownLogins known;
  SetKnownAccounts(&known, {"mon", "boss"});
  for (int i = 0; i < 5; ++i) RememberLogin(&known, Key(i), "mon");
  RememberLogin(&known, "2001:db8:0:0::/64", "boss");
  // Remembering a known pair adds nothing but moves it to the front, so mon's order is now Key(0),
  // Key(4), Key(3), Key(2), Key(1).
  RememberLogin(&known, Key(0), "mon");  // now its newest
  std::vector<KnownLogin> list = ListKnownLogins(known);
  ASSERT_EQ(list.size(), 6u);
  // Newest first, the accounts in turn.
  EXPECT_EQ(list[0].address_key, "2001:db8:0:0::/64");
  EXPECT_EQ(list[1].address_key, Key(0));
  EXPECT_EQ(list[2].address_key, Key(4));
  std::vector<KnownLogin> read;
  ASSERT_TRUE(ReadKnownLoginsFileText(KnownLoginsFileText(list), &read));
  KnownLogins again;
  SetKnownAccounts(&again, {"mon", "boss"});
  RememberLogin(&again, Key(7), "mon");  // learnt before the list came: newer
  // AddOlderLogin puts a pair behind those the account already has, so the list must be fed newest
  // first to keep its order, and Key(7) stays ahead of mon's other pairs.
  for (const KnownLogin& login : read)
    AddOlderLogin(&again, login.address_key, login.account);
  std::vector<KnownLogin> list_again = ListKnownLogins(again);
  ASSERT_EQ(list_again.size(), 7u);
  EXPECT_EQ(list_again[1].address_key, Key(7));
  list_again.erase(list_again.begin() + 1);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list_again[i].address_key, list[i].address_key) << i;
    EXPECT_EQ(list_again[i].account, list[i].account) << i;
  }
}

TEST(KnownLoginsTest, TheListIsBoundedAndSharedBetweenTheAccounts) {
  KnownLogins known;
  std::vector<std::string> names;
  for (char c : {'a', 'b', 'c'}) names.push_back(std::string(1000, c));
  SetKnownAccounts(&known, names);
  for (const std::string& name : names) {
    for (size_t i = 0; i < known.share; ++i)
      RememberLogin(&known, Key(static_cast<int>(i)), name);
  }
  std::vector<KnownLogin> list = ListKnownLogins(known);
  size_t bytes = 0;
  size_t of[3] = {0, 0, 0};
  for (const KnownLogin& login : list) {
    // Counted as the file writes it, address, space, account and line end: Key(0) with a name of
    // 1000 letters is 8 + 1 + 1000 + 1 = 1010 bytes.
    bytes += login.address_key.size() + 1 + login.account.size() + 1;
    ++of[login.account[0] - 'a'];
  }
  EXPECT_LE(bytes, kMostKnownListBytes);
  EXPECT_GT(bytes, kMostKnownListBytes - 3000);
  // The counts are unsigned, so this holds only if the first account has as many pairs as the
  // third or one more; one fewer would wrap to a huge number and fail.
  EXPECT_LE(of[0] - of[2], 1u);
  EXPECT_LE(KnownLoginsFileText(list).size(), kMostKnownFileBytes);
}

TEST(KnownLoginsTest, AFileNotAsWrittenIsRefusedWhole) {
  static const char* const kFiles[] = {
      "",
      "ternox known logins 2\n",
      "ternox known logins 1\n192.0.2.7 mon",  // cut short
      "ternox known logins 1\n192.0.2.7 mon\n192.0.2.8\n",
      "ternox known logins 1\n192.0.2.7  mon\n",
      "ternox known logins 1\n192.0.2.7 mon boss\n",
      "ternox known logins 1\n 192.0.2.7 mon\n",
      "ternox known logins 1\n192.0.2.7 m\ton\n",
      "ternox known logins 1\n192.0.2.7 mon\r\n",
  };
  for (const char* text : kFiles) {
    // The entry put in beforehand shows that a refusal empties the list instead of leaving old
    // pairs in it.
    std::vector<KnownLogin> list{KnownLogin{"x", "y"}};
    EXPECT_FALSE(ReadKnownLoginsFileText(text, &list)) << text;
    EXPECT_TRUE(list.empty());
  }
  std::vector<KnownLogin> list;
  EXPECT_FALSE(ReadKnownLoginsFileText(
      "ternox known logins 1\n" + std::string(65, '1') + " mon\n", &list));
  EXPECT_FALSE(ReadKnownLoginsFileText(
      "ternox known logins 1\n" + std::string(kMostKnownFileBytes, '1') + " mon\n",
      &list));
  // The first line by itself is a valid file with no pairs, unlike the empty text above.
  EXPECT_TRUE(ReadKnownLoginsFileText("ternox known logins 1\n", &list));
  EXPECT_TRUE(list.empty());
}

}  // namespace
