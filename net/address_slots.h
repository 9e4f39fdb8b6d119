// The connections' places, counted by address key (an IPv4 address or an IPv6
// /64): how many an address may hold, and which connection gives way when the
// table is full.
//
// An address holds at most kMostWithoutLoginPerAddress connections without a login
// and kMostSessionsPerAddress logged-in sessions, so that no address fills the
// table. With the table full, a connection without a login gives way for a new
// one: first one that is doing nothing, and only when there is none of those, one
// that is busy (in the middle of its TLS handshake or of a login, or just come);
// of those, one of the address that holds the most connections without a login,
// and of its, the one heard from longest ago. So a stranger with a few addresses
// pushes out its own connections, never a secondary's that is under way. A
// logged-in session never gives way.
#ifndef TERNOX_NET_ADDRESS_SLOTS_H_
#define TERNOX_NET_ADDRESS_SLOTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

constexpr size_t kMostWithoutLoginPerAddress = 32;
constexpr size_t kMostSessionsPerAddress = 16;
// A connection that has just come counts as busy for this long, so that a flood of
// new connections cannot push it out before it has said what it wants.
constexpr int64_t kNewcomerGraceMs = 2000;

enum class SlotUse : uint8_t {
  kIdle,      // connected, doing nothing that is under way
  kBusy,      // in a TLS handshake or a login
  kLoggedIn,  // a session
};

// Whoever holds a place: the server's connection.
using SlotHolder = const void*;

struct SlotPlace {
  std::string key;
  SlotUse use = SlotUse::kIdle;
  int64_t since_ms = 0;   // taken
  uint64_t heard = 0;     // when it was last heard from, in the order of hearing
};

struct AddressCounts {
  size_t without_login = 0;
  size_t logged_in = 0;
};

struct AddressSlots {
  uint64_t last_heard = 0;  // counts every hearing (and every place taken)
  std::unordered_map<SlotHolder, SlotPlace> places;
  std::unordered_map<std::string, AddressCounts> addresses;
};

// Whether `key` may have one more connection without a login.
bool AddressMayConnect(const AddressSlots& slots, const std::string& key);
// The connection that gives way for a new one; null when none may.
SlotHolder GiveWay(const AddressSlots& slots, int64_t now);
void TakePlace(AddressSlots* slots, SlotHolder holder, const std::string& key,
               int64_t now);
void LeavePlace(AddressSlots* slots, SlotHolder holder);
void HeardFrom(AddressSlots* slots, SlotHolder holder);
void SetPlaceUse(AddressSlots* slots, SlotHolder holder, SlotUse use);
// Whether `key` may have one more logged-in session.
bool RoomForSession(const AddressSlots& slots, const std::string& key);

#endif  // TERNOX_NET_ADDRESS_SLOTS_H_
