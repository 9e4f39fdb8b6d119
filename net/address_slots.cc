// The places of connections by address, and who gives way.
#include "net/address_slots.h"

namespace {

void Count(AddressSlots* slots, const SlotPlace& place, int change) {
  AddressCounts& counts = slots->addresses[place.key];
  size_t& count = place.use == SlotUse::kLoggedIn ? counts.logged_in : counts.without_login;
  count += change;
  if (counts.logged_in == 0 && counts.without_login == 0) slots->addresses.erase(place.key);
}

}  // namespace

bool AddressMayConnect(const AddressSlots& slots, const std::string& key) {
  auto found = slots.addresses.find(key);
  return found == slots.addresses.end() ||
         found->second.without_login < kMostWithoutLoginPerAddress;
}

SlotHolder GiveWay(const AddressSlots& slots, int64_t now) {
  SlotHolder chosen = nullptr;
  bool chosen_busy = true;
  size_t chosen_share = 0;
  uint64_t chosen_heard = 0;
  for (const auto& [holder, place] : slots.places) {
    if (place.use == SlotUse::kLoggedIn) continue;
    bool busy = place.use == SlotUse::kBusy || now - place.since_ms < kNewcomerGraceMs;
    size_t share = slots.addresses.at(place.key).without_login;
    bool better = chosen == nullptr || (chosen_busy && !busy) ||
                  (chosen_busy == busy &&
                   (share > chosen_share ||
                    (share == chosen_share && place.heard < chosen_heard)));
    if (!better) continue;
    chosen = holder;
    chosen_busy = busy;
    chosen_share = share;
    chosen_heard = place.heard;
  }
  return chosen;
}

void TakePlace(AddressSlots* slots, SlotHolder holder, const std::string& key,
               int64_t now) {
  SlotPlace& place = slots->places[holder];
  place = SlotPlace{key, SlotUse::kIdle, now, ++slots->last_heard};
  Count(slots, place, +1);
}

void LeavePlace(AddressSlots* slots, SlotHolder holder) {
  auto found = slots->places.find(holder);
  if (found == slots->places.end()) return;
  Count(slots, found->second, -1);
  slots->places.erase(found);
}

void HeardFrom(AddressSlots* slots, SlotHolder holder) {
  auto found = slots->places.find(holder);
  if (found != slots->places.end()) found->second.heard = ++slots->last_heard;
}

void SetPlaceUse(AddressSlots* slots, SlotHolder holder, SlotUse use) {
  auto found = slots->places.find(holder);
  if (found == slots->places.end() || found->second.use == use) return;
  Count(slots, found->second, -1);
  found->second.use = use;
  Count(slots, found->second, +1);
}

bool RoomForSession(const AddressSlots& slots, const std::string& key) {
  auto counts = slots.addresses.find(key);
  return counts == slots.addresses.end() ||
         counts->second.logged_in < kMostSessionsPerAddress;
}
