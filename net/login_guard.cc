// When a login may be judged: the address's slowing, and the account's bound.
#include "net/login_guard.h"

#include <algorithm>

namespace {

// An address refused for more names than these in a row is slowed for every name.
constexpr size_t kNamesBeforeEveryName = 3;

std::string PairName(const std::string& address_key, const std::string& account) {
  // A request line holds no LF, so no name does.
  return address_key + "\n" + account;
}

// At the limit, bounds already past are dropped first: they hold nobody back and count like new
// ones. If none can go, the name shares the entry of the empty name. The pointer holds until its
// entry is erased, which a later call may do.
int64_t* AccountBound(LoginGuard* guard, const std::string& account, int64_t now) {
  auto found = guard->accounts.find(account);
  if (found != guard->accounts.end()) return &found->second;
  if (guard->accounts.size() >= kMostGuardedAccounts) {
    std::erase_if(guard->accounts, [now](const auto& entry) { return entry.second <= now; });
    if (guard->accounts.size() >= kMostGuardedAccounts)
      return &guard->accounts[std::string()];
  }
  return &guard->accounts[account];
}

}  // namespace

int64_t LoginDelayMs(uint32_t refusals) {
  if (refusals < 2) return 0;
  int64_t delay = kFirstLoginDelayMs;
  // Three refusals give 2000 ms, four 4000, five 8000. Stopping at the longest delay also keeps a
  // large count from overflowing.
  for (uint32_t i = 2; i < refusals && delay < kLongestLoginDelayMs; ++i) delay *= 2;
  return std::min(delay, kLongestLoginDelayMs);
}

int64_t LoginTurn(LoginGuard* guard, const std::string& address_key,
                  const std::string& account, int64_t now) {
  std::string pair = PairName(address_key, account);
  int64_t at = 0;
  if (const NameGuesses* name = FindRecord(&guard->names, pair)) at = name->next_ms;
  if (const AddressGuesses* address = FindRecord(&guard->addresses, address_key)) {
    if (address->name_count > kNamesBeforeEveryName) at = std::max(at, address->next_ms);
  }
  // A known pair skips only the account's bound; the slowing of its address, worked out above,
  // still holds.
  bool known = !account.empty() && IsKnownLogin(guard->known, address_key, account);
  int64_t* bound = known ? nullptr : AccountBound(guard, account, now);
  if (bound != nullptr) {
    // Five refusals at 10000 on an idle account move the bound to 15000, so the next login is free
    // at 15000 - 4000 = 11000. After four, it is free at 10000, at once.
    int64_t free_at = *bound - (kAccountBurst - 1) * kAccountJudgementIntervalMs;
    at = std::max(at, free_at);
  }
  return at > now ? at : 0;
}

void LoginJudged(LoginGuard* guard, const std::string& address_key,
                 const std::string& account, bool accepted, int64_t now) {
  std::string pair = PairName(address_key, account);
  if (accepted) {
    EraseRecord(&guard->names, pair);
    // The address's row ends for all names, but its records for other names in `names` stay and
    // still slow those.
    EraseRecord(&guard->addresses, address_key);
    if (!account.empty()) RememberLogin(&guard->known, address_key, account);
    return;
  }
  if (account.empty() || !IsKnownLogin(guard->known, address_key, account)) {
    // Starting from `now` when the bound is past keeps a long idle time from adding up to more
    // than one burst.
    int64_t* bound = AccountBound(guard, account, now);
    *bound = std::max(*bound, now) + kAccountJudgementIntervalMs;
  }
  NameGuesses* name = TouchRecord(&guard->names, pair);
  name->refusals += 1;
  name->next_ms = now + LoginDelayMs(name->refusals);
  AddressGuesses* address = TouchRecord(&guard->addresses, address_key);
  address->refusals += 1;
  address->next_ms = now + LoginDelayMs(address->refusals);
  std::string* names_end = address->names + address->name_count;
  // Each name is listed once and the list stops at four, which is enough to exceed
  // kNamesBeforeEveryName. Repeated refusals for one name therefore never slow the others.
  bool listed = std::find(address->names, names_end, account) != names_end;
  if (!listed && address->name_count < std::size(address->names))
    address->names[address->name_count++] = account;
}
