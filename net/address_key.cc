// Client addresses reduced to what one holder has: an IPv4 address or an IPv6 /64.
#include "net/address_key.h"

#include <cstdint>
#include <vector>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16-bit groups of `part` (no "::" in it), an IPv4 tail taking two; false when
// it does not read. `*v4` receives the IPv4 tail's text when there is one.
bool ReadGroups(std::string_view part, std::vector<uint16_t>* groups,
                std::string_view* v4) {
  if (part.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t colon = part.find(':', start);
    std::string_view group =
        part.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      *v4 = group;
      groups->push_back(0);  // two places held for the IPv4 tail
      groups->push_back(0);
      return true;
    }
    if (group.empty() || group.size() > 4) return false;
    uint16_t value = 0;
    for (char c : group) {
      int digit = HexDigit(c);
      if (digit < 0) return false;
      value = static_cast<uint16_t>(value * 16 + digit);
    }
    groups->push_back(value);
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

std::string Hex(uint16_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int shift = 12; shift >= 0; shift -= 4) {
    char digit = kDigits[(value >> shift) & 0xf];
    if (!text.empty() || digit != '0' || shift == 0) text.push_back(digit);
  }
  return text;
}

}  // namespace

std::string AddressKey(std::string_view numeric) {
  if (numeric.find(':') == std::string_view::npos) return std::string(numeric);
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  std::string_view v4;
  size_t gap = numeric.find("::");
  bool read = gap == std::string_view::npos
                  ? ReadGroups(numeric, &head, &v4) && head.size() == 8
                  : ReadGroups(numeric.substr(0, gap), &head, &v4) && v4.empty() &&
                        ReadGroups(numeric.substr(gap + 2), &tail, &v4) &&
                        head.size() + tail.size() < 8;
  if (!read) return std::string(numeric);
  std::vector<uint16_t> groups = head;
  groups.resize(8 - tail.size(), 0);
  groups.insert(groups.end(), tail.begin(), tail.end());
  bool mapped = !v4.empty() && groups[5] == 0xffff &&
                groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                groups[4] == 0;
  if (mapped) return std::string(v4);
  return Hex(groups[0]) + ":" + Hex(groups[1]) + ":" + Hex(groups[2]) + ":" +
         Hex(groups[3]) + "::/64";
}
