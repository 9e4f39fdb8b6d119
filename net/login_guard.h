// The guard against password guessing: when a login may be judged, by its address
// (an address key: an IPv4 address or an IPv6 /64) and by its account, whatever
// the number of addresses and connections a guesser has.
//
// Two bounds hold together:
// - An address's refused logins for one name slow that address's next login for
//   that name: none after the first, 1 s after the second, doubling up to 8 s; an
//   address refused for more than three names in a row is slowed for every name.
//   A login accepted for a name ends its slowing for that name only.
// - Each account takes kAccountBurst refusals at once, then one every
//   kAccountJudgementIntervalMs, for all addresses together: while it has none
//   left, a login for it waits before its password is even looked at. Right
//   passwords use none of it, so hundreds of secondaries log in at once when no
//   one guesses; and an address that has logged in to that account before (by
//   this server, by an earlier server process or before the daemon's restart: see
//   known_logins.h) is not held to it, so that a secondary that restarts during a
//   guessing flood is judged at once: no flood from other addresses keeps the
//   right password out.
//   Names that are no account share one such bound.
// A login that must wait is not judged before its time (its password is not
// looked at), so no reply, and no moment of a reply, tells a guesser anything about
// the password before then: the guesses judged for an account are about one a
// second, however many addresses and connections ask. The server is one thread,
// and a login is judged right after its turn, so no two can take the last one.
// Every table is bounded; a guesser's records make room for each other, never for
// more memory.
#ifndef TERNOX_NET_LOGIN_GUARD_H_
#define TERNOX_NET_LOGIN_GUARD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/known_logins.h"
#include "net/lru_table.h"

constexpr int64_t kFirstLoginDelayMs = 1000;
constexpr int64_t kLongestLoginDelayMs = 8000;
constexpr uint32_t kAccountBurst = 5;
constexpr int64_t kAccountJudgementIntervalMs = 1000;
// Table sizes: (address, name) records, and addresses.
constexpr size_t kMostGuessRecords = 4096;
constexpr size_t kMostGuessingAddresses = 1024;
// Accounts with a bound of their own; beyond (stale ones of before a reload),
// names share the bound of names that are no account.
constexpr size_t kMostGuardedAccounts = 8192 + 1;

struct NameGuesses {
  uint32_t refusals = 0;  // in a row
  int64_t next_ms = 0;    // no judgement before
};

struct AddressGuesses {
  uint32_t refusals = 0;  // in a row, for any name
  int64_t next_ms = 0;
  std::string names[4];  // the names refused in that row, as far as four
  size_t name_count = 0;
};

struct LoginGuard {
  LruTable<NameGuesses> names{kMostGuessRecords};
  LruTable<AddressGuesses> addresses{kMostGuessingAddresses};
  KnownLogins known;  // the pairs that have logged in
  // Per account: the moment its refusals would be used up (the theoretical
  // arrival time of a rate limiter).
  std::unordered_map<std::string, int64_t> accounts;
};

// When the login of `account` from `address_key` may be judged: 0 for now, else
// the moment to ask again. `account` is the name of an account of the users file,
// or empty for any other name.
int64_t LoginTurn(LoginGuard* guard, const std::string& address_key,
                  const std::string& account, int64_t now);
// What the login judged at `now` came to.
void LoginJudged(LoginGuard* guard, const std::string& address_key,
                 const std::string& account, bool accepted, int64_t now);
// The wait before a login of a name refused `refusals` times in a row.
int64_t LoginDelayMs(uint32_t refusals);

#endif  // TERNOX_NET_LOGIN_GUARD_H_
