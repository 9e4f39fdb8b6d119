// A table of at most a given number of records by name: the record touched longest
// ago makes room for a new one.
#ifndef TERNOX_NET_LRU_TABLE_H_
#define TERNOX_NET_LRU_TABLE_H_

#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

template <typename Value>
struct LruTable {
  using Entry = std::pair<std::string, Value>;
  explicit LruTable(size_t most_records) : most(most_records) {}
  size_t most;
  std::list<Entry> order;  // the one touched last first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index;
};

// The record of `name`, or null; its place in the order stays.
template <typename Value>
Value* FindRecord(LruTable<Value>* table, const std::string& name) {
  auto found = table->index.find(name);
  return found == table->index.end() ? nullptr : &found->second->second;
}

// The record of `name`, made (as Value{}) when there is none, now the one touched
// last. The name of a record that made room for it goes to `*pushed_out` (when not
// null).
template <typename Value>
Value* TouchRecord(LruTable<Value>* table, const std::string& name,
                   std::string* pushed_out = nullptr) {
  auto found = table->index.find(name);
  if (found != table->index.end()) {
    table->order.splice(table->order.begin(), table->order, found->second);
    return &found->second->second;
  }
  if (table->order.size() >= table->most && !table->order.empty()) {
    table->index.erase(table->order.back().first);
    if (pushed_out != nullptr) *pushed_out = std::move(table->order.back().first);
    table->order.pop_back();
  }
  table->order.emplace_front(name, Value{});
  table->index.emplace(name, table->order.begin());
  return &table->order.front().second;
}

// A record of `name` (as Value{}) as the one touched longest ago; false, and nothing
// made, when there is one already or no room.
template <typename Value>
bool AddOldestRecord(LruTable<Value>* table, const std::string& name) {
  if (table->order.size() >= table->most || table->index.count(name) != 0) return false;
  table->order.emplace_back(name, Value{});
  table->index.emplace(name, std::prev(table->order.end()));
  return true;
}

template <typename Value>
void EraseRecord(LruTable<Value>* table, const std::string& name) {
  auto found = table->index.find(name);
  if (found == table->index.end()) return;
  table->order.erase(found->second);
  table->index.erase(found);
}

#endif  // TERNOX_NET_LRU_TABLE_H_
