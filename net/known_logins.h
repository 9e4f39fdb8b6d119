// The (address key, account) pairs that have logged in: an address key that logged
// in to an account before is not held to that account's bound of refused logins,
// and a connection from an address key known for any account gives way only after
// every connection of the others.
//
// The server keeps the table while it runs; the daemon keeps its own copy, learnt
// from the server's reports of every login, hands it to each server it starts and
// keeps it in a file of its runtime directory across its own restarts. The copy is
// handed on as a list, newest first and taking the accounts in turn, so that
// whatever is cut off at the end of a bounded list is the oldest of every account.
//
// Bounded, and fair between accounts: each account of the users file has a share of
// its own, max(kFewestKnownPerAccount, kMostKnownLogins / accounts), and a new pair
// pushes out only the oldest of its own account. So the table holds at most
// max(kMostKnownLogins, kFewestKnownPerAccount * accounts) pairs, and a holder of one
// account's password, from however many addresses, pushes out only that account's
// pairs. Accounts that are not (or no longer) in the users file have none.
#ifndef TERNOX_NET_KNOWN_LOGINS_H_
#define TERNOX_NET_KNOWN_LOGINS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/lru_table.h"

constexpr size_t kMostKnownLogins = 4096;
constexpr size_t kFewestKnownPerAccount = 4;
// A list handed on (to a new server, or to the file) takes at most this many bytes
// as the lines of the file (each its address key, a blank, its account and LF).
constexpr size_t kMostKnownListBytes = 1024 * 1024;

struct KnownLogin {
  std::string address_key;
  std::string account;
};

struct KnownLogins {
  size_t share = kMostKnownLogins;
  // The accounts that may have pairs, each with its address keys (made at its
  // first login).
  std::unordered_map<std::string, LruTable<bool>> accounts;
  // For each address key, the number of accounts it is known for.
  std::unordered_map<std::string, size_t> addresses;
};

// From now on only these accounts may have pairs: the pairs of every other are
// dropped, and each account's share follows from their number. True when a pair was
// dropped.
bool SetKnownAccounts(KnownLogins* known, const std::vector<std::string>& accounts);
// A login of `account` from `address_key` was accepted: the pair is now the newest
// of its account. True when it was not known before. Ignored for an account that may
// have none.
bool RememberLogin(KnownLogins* known, const std::string& address_key,
                   const std::string& account);
// A pair of a list handed on (newest first): taken as older than every pair of its
// account so far, when its account's share has room for it.
void AddOlderLogin(KnownLogins* known, const std::string& address_key,
                   const std::string& account);
bool IsKnownLogin(const KnownLogins& known, const std::string& address_key,
                  const std::string& account);
// Whether `address_key` is known for any account.
bool IsKnownAddress(const KnownLogins& known, const std::string& address_key);
size_t KnownLoginCount(const KnownLogins& known);

// The list to hand on: newest first, the accounts in turn, at most
// kMostKnownListBytes as lines of the file.
std::vector<KnownLogin> ListKnownLogins(const KnownLogins& known);

// The file that keeps the list across the daemon's restarts: a first line, then
// one pair a line, "ADDRESS-KEY ACCOUNT", in the order of the list.
constexpr size_t kMostKnownFileBytes = kMostKnownListBytes + 64;  // and its first line
std::string KnownLoginsFileText(const std::vector<KnownLogin>& list);
// The list a file holds; false (and nothing in `*list`) when any of it is not as
// KnownLoginsFileText writes it.
bool ReadKnownLoginsFileText(std::string_view text, std::vector<KnownLogin>* list);

#endif  // TERNOX_NET_KNOWN_LOGINS_H_
