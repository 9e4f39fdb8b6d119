// The places of connections by address, and who gives way.
#include "net/address_slots.h"

#include <new>

namespace {

// The group of an address's connections that `place` is in; null for a session.
HeardOrder* GroupOf(AddressCounts* counts, const SlotPlace& place) {
  if (place.use == SlotUse::kLoggedIn) return nullptr;
  return place.use == SlotUse::kBusy || place.newcomer ? &counts->busy : &counts->idle;
}

// The address's candidates leave the order before any of what they are made of
// changes, and come back after (File).
void Unfile(AddressSlots* slots, const std::string& key, const AddressCounts& counts) {
  for (const HeardOrder* group : {&counts.idle, &counts.busy}) {
    if (group->empty()) continue;
    slots->candidates.erase(WayCandidate{counts.known, group == &counts.busy,
                                         counts.without_login, group->begin()->first,
                                         &key});
  }
}

void File(AddressSlots* slots, const std::string& key, const AddressCounts& counts) {
  for (const HeardOrder* group : {&counts.idle, &counts.busy}) {
    if (group->empty()) continue;
    slots->candidates.insert(WayCandidate{counts.known, group == &counts.busy,
                                          counts.without_login, group->begin()->first,
                                          &key});
  }
}

// The address entry of `key`, made when there is none.
std::pair<const std::string*, AddressCounts*> Address(AddressSlots* slots,
                                                      const std::string& key) {
  auto [it, made] = slots->addresses.try_emplace(key);
  return {&it->first, &it->second};
}

// Counts `place` in (+1) or out (-1) of its address, in its group; the address's
// candidates follow, and an address with no place left is forgotten unless the
// place is only being counted again (`forget`). A place is counted wholly or not
// at all (`counted`), even when an allocation fails.
void Count(AddressSlots* slots, SlotHolder holder, SlotPlace* place, int change,
           bool forget = true) {
  if (place->counted == (change > 0)) return;
  auto [key, counts] = Address(slots, place->key);
  HeardOrder* group = GroupOf(counts, *place);
  Unfile(slots, *key, *counts);
  if (group != nullptr && change < 0) group->erase({place->heard, holder});
  if (group != nullptr && change > 0) {
    try {
      group->emplace(place->heard, holder);
    } catch (const std::bad_alloc&) {
      File(slots, *key, *counts);
      throw;
    }
  }
  size_t& count =
      place->use == SlotUse::kLoggedIn ? counts->logged_in : counts->without_login;
  count += static_cast<size_t>(change);
  place->counted = change > 0;
  if (forget && counts->logged_in == 0 && counts->without_login == 0) {
    slots->addresses.erase(place->key);
    return;
  }
  File(slots, *key, *counts);
}

// Changes what the place of `holder` is (its use, its grace, when it was heard
// from) by `change`, counted out and in again.
template <typename Change>
void Refile(AddressSlots* slots, SlotHolder holder, SlotPlace* place, Change change) {
  Count(slots, holder, place, -1, false);
  change(place);
  Count(slots, holder, place, +1);
}

// The places whose grace is over at `now` count as what they are.
void EndGraces(AddressSlots* slots, int64_t now) {
  while (!slots->newcomers.empty()) {
    auto [holder, taken] = slots->newcomers.front();
    auto found = slots->places.find(holder);
    if (found != slots->places.end() && found->second.taken == taken) {
      if (now - found->second.since_ms < kNewcomerGraceMs) return;
      Refile(slots, holder, &found->second, [](SlotPlace* p) { p->newcomer = false; });
    }
    slots->newcomers.pop_front();
  }
}

}  // namespace

bool AddressMayConnect(const AddressSlots& slots, const std::string& key) {
  auto found = slots.addresses.find(key);
  return found == slots.addresses.end() ||
         found->second.without_login < kMostWithoutLoginPerAddress;
}

SlotHolder GiveWay(AddressSlots* slots, int64_t now) {
  EndGraces(slots, now);
  if (slots->candidates.empty()) return nullptr;
  const WayCandidate& first = *slots->candidates.begin();
  const AddressCounts& counts = slots->addresses.at(*first.key);
  return (first.busy ? counts.busy : counts.idle).begin()->second;
}

void TakePlace(AddressSlots* slots, SlotHolder holder, const std::string& key,
               int64_t now, bool known) {
  EndGraces(slots, now);
  LeavePlace(slots, holder);  // a holder holds one place
  SlotPlace& place = slots->places[holder];
  place = SlotPlace{
      key, SlotUse::kIdle, true, false, now, ++slots->last_taken, ++slots->last_heard};
  slots->newcomers.emplace_back(holder, place.taken);
  if (slots->addresses.count(key) == 0) {
    auto [address_key, counts] = Address(slots, key);
    counts->known = known;
  }
  Count(slots, holder, &place, +1);
}

void LeavePlace(AddressSlots* slots, SlotHolder holder) {
  auto found = slots->places.find(holder);
  if (found == slots->places.end()) return;
  Count(slots, holder, &found->second, -1);
  slots->places.erase(found);
}

void HeardFrom(AddressSlots* slots, SlotHolder holder) {
  auto found = slots->places.find(holder);
  if (found == slots->places.end()) return;
  uint64_t heard = ++slots->last_heard;
  if (found->second.use == SlotUse::kLoggedIn) {
    found->second.heard = heard;  // in no group
    return;
  }
  Refile(slots, holder, &found->second, [heard](SlotPlace* p) { p->heard = heard; });
}

void SetPlaceUse(AddressSlots* slots, SlotHolder holder, SlotUse use) {
  auto found = slots->places.find(holder);
  if (found == slots->places.end() || found->second.use == use) return;
  Refile(slots, holder, &found->second, [use](SlotPlace* p) { p->use = use; });
}

void SetAddressKnown(AddressSlots* slots, const std::string& key, bool known) {
  auto found = slots->addresses.find(key);
  if (found == slots->addresses.end() || found->second.known == known) return;
  Unfile(slots, found->first, found->second);
  found->second.known = known;
  File(slots, found->first, found->second);
}

void RefreshKnownAddresses(AddressSlots* slots, const KnownLogins& known) {
  for (auto& [key, counts] : slots->addresses) {
    bool now_known = IsKnownAddress(known, key);
    if (counts.known == now_known) continue;
    Unfile(slots, key, counts);
    counts.known = now_known;
    File(slots, key, counts);
  }
}

bool RoomForSession(const AddressSlots& slots, const std::string& key) {
  auto counts = slots.addresses.find(key);
  return counts == slots.addresses.end() ||
         counts->second.logged_in < kMostSessionsPerAddress;
}
