// The pairs that have logged in, by account, each account within its share.
#include "net/known_logins.h"

#include <algorithm>
#include <unordered_set>

#include "net/channel.h"

namespace {

constexpr std::string_view kFileFirstLine = "ternox known logins 1\n";

// Keeps the number of accounts per address in step with the tables. A `change` of -1 wraps when
// cast to size_t, and adding it then takes one away. An entry that reaches zero is erased, because
// IsKnownAddress goes by presence alone. Each -1 must answer an earlier +1: for an absent address
// the count would wrap to a huge number.
void CountAddress(KnownLogins* known, const std::string& address_key, int change) {
  size_t& count = known->addresses[address_key];
  count += static_cast<size_t>(change);
  if (count == 0) known->addresses.erase(address_key);
}

// Drops the oldest pairs of `table` beyond its share.
void Trim(KnownLogins* known, LruTable<bool>* table) {
  // The entry is popped last, since both lines before it read the name it holds.
  while (table->order.size() > table->most) {
    CountAddress(known, table->order.back().first, -1);
    table->index.erase(table->order.back().first);
    table->order.pop_back();
  }
}

// The table of `account`, made when it may have one; null when it may not.
LruTable<bool>* TableOf(KnownLogins* known, const std::string& account) {
  // Looks up only: SetKnownAccounts makes the tables, so null means that the account was not in
  // its latest list.
  auto found = known->accounts.find(account);
  return found == known->accounts.end() ? nullptr : &found->second;
}

// What the file and the channel take as an address key or an account name: visible
// characters, no blank, of bounded length.
bool Word(std::string_view text, size_t longest) {
  // Bytes from 0x80 up pass; without the cast they would be negative where char is signed, and
  // fail.
  if (text.empty() || text.size() > longest) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
  });
}

}  // namespace

bool SetKnownAccounts(KnownLogins* known, const std::vector<std::string>& accounts) {
  // As a set, so that an account listed twice does not make the shares smaller.
  std::unordered_set<std::string> wanted(accounts.begin(), accounts.end());
  // With 10 accounts each gets 4096 / 10 = 409 pairs; with 2000 the quotient is 2 and the minimum
  // of 4 holds. The inner max avoids a division by zero when the list is empty.
  known->share = std::max(kFewestKnownPerAccount,
                          kMostKnownLogins / std::max<size_t>(1, wanted.size()));
  bool dropped = false;
  for (auto it = known->accounts.begin(); it != known->accounts.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    // Before the table is erased, as its entries hold the names to count down.
    for (const auto& [address_key, unused] : it->second.order)
      CountAddress(known, address_key, -1);
    dropped = dropped || !it->second.order.empty();
    it = known->accounts.erase(it);
  }
  for (const std::string& account : wanted) {
    // An account that stays keeps its table and pairs, so its new share must be set separately,
    // and Trim then cuts what no longer fits.
    auto [it, made] = known->accounts.try_emplace(account, known->share);
    it->second.most = known->share;
    size_t before = it->second.order.size();
    Trim(known, &it->second);
    dropped = dropped || it->second.order.size() != before;
  }
  return dropped;
}

bool RememberLogin(KnownLogins* known, const std::string& address_key,
                   const std::string& account) {
  LruTable<bool>* table = TableOf(known, account);
  if (table == nullptr) return false;
  // Asked before TouchRecord, which makes the record and would hide that the pair is new.
  bool fresh = FindRecord(table, address_key) == nullptr;
  std::string pushed_out;
  *TouchRecord(table, address_key, &pushed_out) = true;
  if (fresh) CountAddress(known, address_key, +1);
  // A pair is pushed out only when a new one meets a full table, so one address gains an account
  // and another loses one.
  if (!pushed_out.empty()) CountAddress(known, pushed_out, -1);
  return fresh;
}

void AddOlderLogin(KnownLogins* known, const std::string& address_key,
                   const std::string& account) {
  LruTable<bool>* table = TableOf(known, account);
  // Counted only when the record was really added: a duplicate or a full table leaves both maps as
  // they were. Each pair goes to the back, so a list fed newest first keeps its order.
  if (table != nullptr && AddOldestRecord(table, address_key))
    CountAddress(known, address_key, +1);
}

bool IsKnownLogin(const KnownLogins& known, const std::string& address_key,
                  const std::string& account) {
  auto found = known.accounts.find(account);
  // Looks in the index only, so that asking does not make a pair newer.
  return found != known.accounts.end() && found->second.index.count(address_key) != 0;
}

bool IsKnownAddress(const KnownLogins& known, const std::string& address_key) {
  return known.addresses.count(address_key) != 0;
}

size_t KnownLoginCount(const KnownLogins& known) {
  size_t count = 0;
  for (const auto& [account, table] : known.accounts) count += table.order.size();
  return count;
}

std::vector<KnownLogin> ListKnownLogins(const KnownLogins& known) {
  using Position = std::list<LruTable<bool>::Entry>::const_iterator;
  // Points into `known`, which must not change while the list is made.
  struct Turn {
    const std::string* account;
    Position next;
    Position end;
  };
  std::vector<Turn> turns;
  for (const auto& [account, table] : known.accounts) {
    if (!table.order.empty())
      turns.push_back(Turn{&account, table.order.begin(), table.order.end()});
  }
  // In a fixed order of the accounts, so that the same table gives the same list.
  std::sort(turns.begin(), turns.end(),
            [](const Turn& a, const Turn& b) { return *a.account < *b.account; });
  std::vector<KnownLogin> list;
  size_t bytes = 0;
  // Each pass takes one pair from every account that has any left: with a1, a2, a3 for one and b1
  // for another, the list is a1, b1, a2, a3.
  while (!turns.empty()) {
    for (Turn& turn : turns) {
      const std::string& address_key = turn.next->first;
      bytes += address_key.size() + 1 + turn.account->size() + 1;
      if (bytes > kMostKnownListBytes) return list;
      list.push_back(KnownLogin{address_key, *turn.account});
      ++turn.next;
    }
    // Only after the pass, since erasing within it would upset the loop over `turns`. Every turn
    // left has a pair to give.
    std::erase_if(turns, [](const Turn& turn) { return turn.next == turn.end; });
  }
  return list;
}

std::string KnownLoginsFileText(const std::vector<KnownLogin>& list) {
  std::string text(kFileFirstLine);
  for (const KnownLogin& login : list)
    text.append(login.address_key).append(" ").append(login.account).append("\n");
  return text;
}

bool ReadKnownLoginsFileText(std::string_view text, std::vector<KnownLogin>* list) {
  list->clear();
  // The first line takes 22 of the 64 bytes allowed beyond the list, so a list from
  // ListKnownLogins is never refused for its size.
  if (text.size() > kMostKnownFileBytes || !text.starts_with(kFileFirstLine))
    return false;
  text.remove_prefix(kFileFirstLine.size());
  // Filled apart from `*list`, so that a bad line after good ones leaves `*list` empty.
  std::vector<KnownLogin> read;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // cut short
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Splits at the first blank; a second one falls into the account, where Word refuses it.
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    std::string_view address_key = line.substr(0, blank);
    std::string_view account = line.substr(blank + 1);
    if (!Word(address_key, kLongestAddressText) || !Word(account, kLongestAccountText))
      return false;
    read.push_back(KnownLogin{std::string(address_key), std::string(account)});
  }
  *list = std::move(read);
  return true;
}
