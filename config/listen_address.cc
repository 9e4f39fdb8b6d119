// Splitting and reading the LISTEN setting.
#include "config/listen_address.h"

namespace {

// Turns the LISTEN value into host and port pairs. ParseListenSetting cuts the value at separators
// and hands each piece to ReadEntry, which fills in an address, with ReadPort checking the port. A
// piece that fails goes to the caller's list as written and the scan goes on, so one bad entry
// does not cost the others.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

// A port of 1 to 65535, digits only.
bool ReadPort(std::string_view text, uint16_t* port) {
  // Five digits at most keep the sum within 99999, so it cannot overflow.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The entry must not be empty, since its first character is read unchecked. On failure `*address`
// may already hold a port, so the caller drops it.
bool ReadEntry(std::string_view entry, ListenAddress* address) {
  address->port = kDefaultNetworkPort;
  std::string_view host;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    // A close at index 1 is the empty pair "[]".
    if (close == std::string_view::npos || close == 1) return false;
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() &&
        (rest.front() != ':' || !ReadPort(rest.substr(1), &address->port)))
      return false;
    if (host.find(':') == std::string_view::npos) return false;
  } else {
    size_t colon = entry.find(':');
    // Without a colon the length is npos, which takes the whole entry.
    host = entry.substr(0, colon);
    if (host.empty()) return false;
    if (colon != std::string_view::npos) {
      // A second colon is an IPv6 address without its brackets.
      if (!ReadPort(entry.substr(colon + 1), &address->port)) return false;
    }
  }
  // Keeps host names out: "localhost" fails at its "l".
  for (char c : host) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':' && c != '%') return false;
  }
  address->host = std::string(host);
  return true;
}

}  // namespace

std::vector<ListenAddress> ParseListenSetting(std::string_view value,
                                              std::vector<std::string>* bad) {
  std::vector<ListenAddress> addresses;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && IsSeparator(value[i])) ++i;
    size_t start = i;
    while (i < value.size() && !IsSeparator(value[i])) ++i;
    // Reached when the value ends in separators, which leaves no entry to read.
    if (i == start) break;
    std::string_view entry = value.substr(start, i - start);
    ListenAddress address;
    if (ReadEntry(entry, &address)) {
      addresses.push_back(address);
    } else {
      bad->push_back(std::string(entry));
    }
  }
  return addresses;
}

