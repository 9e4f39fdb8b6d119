// Addresses as the server counts them, and the places of connections by address:
// what an address may hold, and who gives way when the table is full.
#include "net/address_slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "net/address_key.h"

namespace {

TEST(AddressKeyTest, IPv4AsItIsAndIPv6ByItsSlash64) {
  static const struct {
    const char* address;
    const char* key;
  } kCases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8::1", "2001:db8:0:0::/64"},
      {"2001:db8:0:0:ffff::9", "2001:db8:0:0::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::", "2001:db8:1:2::/64"},
      {"fe80::1:2:3:4", "fe80:0:0:0::/64"},
      {"::1", "0:0:0:0::/64"},
      {"::", "0:0:0:0::/64"},
      {"::ffff:1:2", "0:0:0:0::/64"},
      {"64:ff9b::192.0.2.7", "64:ff9b:0:0::/64"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},  // not an address: itself
      {"1::2::3", "1::2::3"},
      {"12345::", "12345::"},
  };
  for (const auto& c : kCases) EXPECT_EQ(AddressKey(c.address), c.key) << c.address;
}

// Places held by plain numbers standing for connections.
SlotHolder Holder(int n) { return reinterpret_cast<SlotHolder>(static_cast<uintptr_t>(n)); }

TEST(AddressSlotsTest, AnAddressHoldsAtMost32WithoutLoginAnd16Sessions) {
  AddressSlots slots;
  int n = 1;
  for (; n <= 32; ++n) {
    ASSERT_TRUE(AddressMayConnect(slots, "a"));
    TakePlace(&slots, Holder(n), "a", 0);
  }
  EXPECT_FALSE(AddressMayConnect(slots, "a"));
  EXPECT_TRUE(AddressMayConnect(slots, "b"));
  // Sessions count apart: 16 of them leave room for connections without a login.
  for (int i = 1; i <= 16; ++i) {
    ASSERT_TRUE(RoomForSession(slots, "a"));
    SetPlaceUse(&slots, Holder(i), SlotUse::kLoggedIn);
  }
  EXPECT_FALSE(RoomForSession(slots, "a"));
  EXPECT_TRUE(RoomForSession(slots, "b"));
  EXPECT_TRUE(AddressMayConnect(slots, "a"));
  LeavePlace(&slots, Holder(3));
  EXPECT_TRUE(RoomForSession(slots, "a"));
  for (int i = 1; i < n; ++i) LeavePlace(&slots, Holder(i));
  EXPECT_TRUE(slots.places.empty());
  EXPECT_TRUE(slots.addresses.empty());
}

TEST(AddressSlotsTest, IdleGivesWayBeforeBusyAndNeverASession) {
  AddressSlots slots;
  const int64_t later = kNewcomerGraceMs;  // every place is past its grace
  TakePlace(&slots, Holder(1), "a", 0);  // a session
  TakePlace(&slots, Holder(2), "b", 0);  // in the middle of its handshake
  TakePlace(&slots, Holder(3), "c", 0);  // idle, heard from last
  TakePlace(&slots, Holder(4), "c", 0);  // idle
  SetPlaceUse(&slots, Holder(1), SlotUse::kLoggedIn);
  SetPlaceUse(&slots, Holder(2), SlotUse::kBusy);
  HeardFrom(&slots, Holder(3));
  EXPECT_EQ(GiveWay(&slots, later), Holder(4));
  LeavePlace(&slots, Holder(4));
  EXPECT_EQ(GiveWay(&slots, later), Holder(3));
  LeavePlace(&slots, Holder(3));
  EXPECT_EQ(GiveWay(&slots, later), Holder(2));
  LeavePlace(&slots, Holder(2));
  EXPECT_EQ(GiveWay(&slots, later), nullptr);
}

TEST(AddressSlotsTest, ANewcomerIsBusyForItsGraceAndTheBusyLeaveHeardLongestAgoFirst) {
  AddressSlots slots;
  TakePlace(&slots, Holder(1), "a", 0);
  TakePlace(&slots, Holder(2), "a", 0);
  SetPlaceUse(&slots, Holder(1), SlotUse::kBusy);
  SetPlaceUse(&slots, Holder(2), SlotUse::kBusy);
  HeardFrom(&slots, Holder(1));  // a handshake going on
  TakePlace(&slots, Holder(3), "b", kNewcomerGraceMs);  // just come, nothing said yet
  EXPECT_EQ(GiveWay(&slots, kNewcomerGraceMs), Holder(2));
  LeavePlace(&slots, Holder(2));
  EXPECT_EQ(GiveWay(&slots, kNewcomerGraceMs), Holder(1));
  // Once its grace is over, a newcomer that said nothing goes first.
  EXPECT_EQ(GiveWay(&slots, 2 * kNewcomerGraceMs), Holder(3));
}

TEST(AddressSlotsTest, TheAddressThatHoldsMostGivesWayFirst) {
  AddressSlots slots;
  TakePlace(&slots, Holder(1), "secondary", 0);
  SetPlaceUse(&slots, Holder(1), SlotUse::kBusy);
  for (int n = 2; n <= 4; ++n) {
    TakePlace(&slots, Holder(n), "stranger", 0);
    SetPlaceUse(&slots, Holder(n), SlotUse::kBusy);
  }
  TakePlace(&slots, Holder(5), "other", 0);
  SetPlaceUse(&slots, Holder(5), SlotUse::kBusy);
  HeardFrom(&slots, Holder(2));  // heard from after the secondary
  const int64_t later = kNewcomerGraceMs;
  // The stranger's, though the secondary's was heard from longest ago.
  for (int n : {3, 4}) {
    ASSERT_EQ(GiveWay(&slots, later), Holder(n));
    LeavePlace(&slots, Holder(n));
  }
  // One each: the one heard from longest ago.
  EXPECT_EQ(GiveWay(&slots, later), Holder(1));
}

TEST(AddressSlotsTest, AnAddressThatLoggedInBeforeGivesWayAfterEveryStranger) {
  AddressSlots slots;
  const int64_t later = kNewcomerGraceMs;
  // A secondary's address, known, with an idle connection heard from longest ago
  // and one in its handshake.
  TakePlace(&slots, Holder(1), "secondary", 0, true);
  TakePlace(&slots, Holder(2), "secondary", 0, true);
  SetPlaceUse(&slots, Holder(2), SlotUse::kBusy);
  // A stranger with many addresses, one busy connection each.
  for (int n = 3; n <= 10; ++n) {
    TakePlace(&slots, Holder(n), "stranger" + std::to_string(n), 0);
    SetPlaceUse(&slots, Holder(n), SlotUse::kBusy);
  }
  for (int n = 3; n <= 10; ++n) {
    ASSERT_EQ(GiveWay(&slots, later), Holder(n));
    LeavePlace(&slots, Holder(n));
  }
  EXPECT_EQ(GiveWay(&slots, later), Holder(1));  // then the known: idle first
  // An address that logs in becomes known; one whose account is dropped, no longer.
  TakePlace(&slots, Holder(11), "stranger", later);
  EXPECT_EQ(GiveWay(&slots, later), Holder(11));
  SetAddressKnown(&slots, "stranger", true);
  EXPECT_EQ(GiveWay(&slots, later), Holder(1));
  KnownLogins known;
  SetKnownAccounts(&known, {"mon"});
  RememberLogin(&known, "stranger", "mon");
  RefreshKnownAddresses(&slots, known);  // "secondary" is no longer known
  EXPECT_EQ(GiveWay(&slots, later), Holder(1));
  LeavePlace(&slots, Holder(1));
  EXPECT_EQ(GiveWay(&slots, later), Holder(2));
}

// The choice, as a look over every place would make it.
SlotHolder GiveWayByLookingAtAll(const AddressSlots& slots, int64_t now) {
  SlotHolder chosen = nullptr;
  std::tuple<bool, bool, size_t, uint64_t> best{};
  for (const auto& [holder, place] : slots.places) {
    if (place.use == SlotUse::kLoggedIn) continue;
    const AddressCounts& counts = slots.addresses.at(place.key);
    bool busy = place.use == SlotUse::kBusy || now - place.since_ms < kNewcomerGraceMs;
    std::tuple<bool, bool, size_t, uint64_t> order{counts.known, busy,
                                                   SIZE_MAX - counts.without_login,
                                                   place.heard};
    if (chosen == nullptr || order < best) {
      chosen = holder;
      best = order;
    }
  }
  return chosen;
}

// Thousands of places coming, changing and going in a random order: the kept order
// chooses as a look over every place would, and leaves nothing behind.
TEST(AddressSlotsTest, TheKeptOrderChoosesAsALookOverEveryPlace) {
  AddressSlots slots;
  std::mt19937 random(32);
  std::vector<int> held;
  int next = 1;
  int64_t now = 0;
  for (int step = 0; step < 20000; ++step) {
    now += static_cast<int64_t>(random() % 5);
    unsigned what = random() % 10;
    std::string key = "k" + std::to_string(random() % 40);
    if (what < 3 || held.empty()) {
      if (!AddressMayConnect(slots, key)) continue;
      TakePlace(&slots, Holder(next), key, now, random() % 4 == 0);
      held.push_back(next++);
      continue;
    }
    size_t at = random() % held.size();
    SlotHolder holder = Holder(held[at]);
    if (what < 5) {
      LeavePlace(&slots, holder);
      held.erase(held.begin() + static_cast<long>(at));
    } else if (what < 7) {
      HeardFrom(&slots, holder);
    } else if (what < 9) {
      SetPlaceUse(&slots, holder, static_cast<SlotUse>(random() % 3));
    } else {
      SetAddressKnown(&slots, key, random() % 2 == 0);
    }
    SlotHolder expected = GiveWayByLookingAtAll(slots, now);
    ASSERT_EQ(GiveWay(&slots, now), expected) << step;
  }
  for (int n : held) LeavePlace(&slots, Holder(n));
  EXPECT_TRUE(slots.places.empty());
  EXPECT_TRUE(slots.addresses.empty());
  EXPECT_TRUE(slots.candidates.empty());
}

}  // namespace
