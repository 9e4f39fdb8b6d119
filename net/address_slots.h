// The connections' places, counted by address key (an IPv4 address or an IPv6
// /64): how many an address may hold, and which connection gives way when the
// table is full.
//
// An address holds at most kMostWithoutLoginPerAddress connections without a login
// and kMostSessionsPerAddress logged-in sessions, so that no address fills the
// table. With the table full, a connection without a login gives way for a new
// one: first one of an address that has never logged in (see known_logins.h), and
// only when there is none of those, one of an address that has; among either,
// first one that is doing nothing, and only when there is none of those, one that
// is busy (in the middle of its TLS handshake or of a login, or just come); of
// those, one of the address that holds the most connections without a login, and
// of its, the one heard from longest ago. So a stranger with a few addresses
// pushes out its own connections, never a secondary's that is under way, and a
// stranger with more addresses than the table has places pushes out its own
// before any of an address that has logged in. A logged-in session never gives
// way.
//
// Every operation takes O(log n) of the places: the candidates to give way are
// kept in their order as connections come, change and go.
#ifndef TERNOX_NET_ADDRESS_SLOTS_H_
#define TERNOX_NET_ADDRESS_SLOTS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "net/known_logins.h"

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
  bool newcomer = true;   // within its grace: counts as busy
  bool counted = false;   // in its address's counts and group
  int64_t since_ms = 0;   // taken
  uint64_t taken = 0;     // the number of its taking, in the order of takings
  uint64_t heard = 0;     // when it was last heard from, in the order of hearing
};

// Connections without a login, by when they were last heard from.
using HeardOrder = std::set<std::pair<uint64_t, SlotHolder>>;

struct AddressCounts {
  size_t without_login = 0;
  size_t logged_in = 0;
  bool known = false;  // logged in to an account before
  HeardOrder idle;
  HeardOrder busy;
};

// One of an address's groups of connections without a login (its idle ones or its
// busy ones) as a candidate to give way: the first of the set gives way first.
struct WayCandidate {
  bool known;
  bool busy;
  size_t share;     // the address's connections without a login
  uint64_t oldest;  // when the group's connection heard from longest ago was
  const std::string* key;  // the address's, in `addresses`
  bool operator<(const WayCandidate& other) const {
    if (known != other.known) return !known;
    if (busy != other.busy) return !busy;
    if (share != other.share) return share > other.share;
    if (oldest != other.oldest) return oldest < other.oldest;
    return std::less<const std::string*>()(key, other.key);
  }
};

struct AddressSlots {
  uint64_t last_heard = 0;  // counts every hearing (and every place taken)
  uint64_t last_taken = 0;
  std::unordered_map<SlotHolder, SlotPlace> places;
  std::unordered_map<std::string, AddressCounts> addresses;
  std::set<WayCandidate> candidates;
  // Places within their grace, in the order they were taken (as holder and the
  // number of its taking: a place that left is passed over).
  std::deque<std::pair<SlotHolder, uint64_t>> newcomers;
};

// Whether `key` may have one more connection without a login.
bool AddressMayConnect(const AddressSlots& slots, const std::string& key);
// The connection that gives way for a new one; null when none may. Takes O(log n).
SlotHolder GiveWay(AddressSlots* slots, int64_t now);
// `known`: the address key has logged in to an account before.
void TakePlace(AddressSlots* slots, SlotHolder holder, const std::string& key,
               int64_t now, bool known = false);
void LeavePlace(AddressSlots* slots, SlotHolder holder);
void HeardFrom(AddressSlots* slots, SlotHolder holder);
void SetPlaceUse(AddressSlots* slots, SlotHolder holder, SlotUse use);
// Whether the connections of `key` count as those of an address that logged in
// before, from now on.
void SetAddressKnown(AddressSlots* slots, const std::string& key, bool known);
// Each address as `known` has it now.
void RefreshKnownAddresses(AddressSlots* slots, const KnownLogins& known);
// Whether `key` may have one more logged-in session.
bool RoomForSession(const AddressSlots& slots, const std::string& key);

#endif  // TERNOX_NET_ADDRESS_SLOTS_H_
