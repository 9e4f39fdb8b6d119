// Reading a PORT setting that names a UPS served over the network.
#include "config/served_ups.h"

#include <string_view>

// A UPS name goes into request lines unquoted: no blanks, quotes or controls.
static bool IsNameCharacter(char c) {
  // Bytes above 0x7F are refused whether char is signed or not: signed they are negative and fail
  // the first test, unsigned they fail the second.
  return c > ' ' && c < 0x7F && c != '"' && c != '\\' && c != '@';
}

static bool IsHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

// Hex digits, ":" and "." (an IPv4 tail), and a "%" zone of name characters.
static bool IsIpv6Character(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') ||
         c == ':' || c == '.' || c == '%' || IsHostNameCharacter(c);
}

static bool ParsePortNumber(std::string_view text, uint16_t* port) {
  // Five digits at most keep the sum under 100000, so it cannot overflow. Leading zeros count as
  // digits: "00080" reads as 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (number < 1 || number > 65535) return false;
  *port = static_cast<uint16_t>(number);
  return true;
}

template <typename Predicate>
static bool AllOf(std::string_view text, Predicate accepted) {
  // True for an empty text, so callers have to test for emptiness themselves.
  for (char c : text) {
    if (!accepted(c)) return false;
  }
  return true;
}

bool ParseServedUps(const ByteString& value, ServedUps* ups) {
  std::string_view text = value.view();
  // Splits at the first "@". A second one ends up in `rest`, where the host or port tests refuse
  // it.
  size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view name = text.substr(0, at);
  std::string_view rest = text.substr(at + 1);
  if (!IsUpsName(name)) return false;

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: ups@[::1]:3494
  // gives host "::1" and port 3494.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos || !AllOf(host, IsIpv6Character))
      return false;
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // Without a colon, `colon` is npos and substr takes all of `rest`. An IPv6 address without
    // brackets fails: ups@fe80::1 gives host "fe80" and port text ":1", which is no number.
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      has_port = true;
    }
    if (!AllOf(host, IsHostNameCharacter)) return false;
  }
  if (host.empty()) return false;
  uint16_t port = kDefaultUpsServerPort;
  // `has_port` tells "ups@nas", which gets the default port, from "ups@nas:", whose empty port
  // text is refused. `*ups` is written only after this last test.
  if (has_port && !ParsePortNumber(port_text, &port)) return false;
  *ups = ServedUps{std::string(name), std::string(host), port};
  return true;
}

bool IsUpsName(std::string_view name) {
  return !name.empty() && AllOf(name, IsNameCharacter);
}

PortKind ClassifyPort(const ByteString& value, ServedUps* ups) {
  std::string_view text = value.view();
  if (text.starts_with('/') || text.starts_with('.') ||
      text.find('@') == std::string_view::npos)
    return PortKind::kSerialDevice;
  ServedUps served;
  if (!ParseServedUps(value, &served)) return PortKind::kBadServedUps;
  if (ups != nullptr) *ups = std::move(served);
  return PortKind::kServedUps;
}

bool IsServedUpsSetting(const ByteString& value) {
  // kBadServedUps counts too: ups@nas:0 does not parse, yet it is meant for the network.
  return ClassifyPort(value) != PortKind::kSerialDevice;
}
