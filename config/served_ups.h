// A PORT setting of the form NAME@HOST[:PORT]: the UPS a secondary follows over
// the network.
#ifndef TERNOX_CONFIG_SERVED_UPS_H_
#define TERNOX_CONFIG_SERVED_UPS_H_

#include <cstdint>
#include <string>

#include "base/byte_string.h"

constexpr uint16_t kDefaultUpsServerPort = 3493;

struct ServedUps {
  std::string name;  // the UPS's name at the server
  std::string host;  // a host name, or an IPv4 or IPv6 address (without brackets)
  uint16_t port;
};

// True when `value` is meant as a served UPS rather than a serial device: it holds
// an "@" and no "/" (a device path always has a "/", COMn no "@").
bool IsServedUpsSetting(const ByteString& value);

// True for a value meant as a served UPS that does not read as one: a
// configuration error.
bool IsBadServedUpsSetting(const ByteString& value);

// Reads NAME@HOST, NAME@HOST:PORT, NAME@[IPV6] or NAME@[IPV6]:PORT. False, with
// `*ups` unchanged, for any other text.
bool ParseServedUps(const ByteString& value, ServedUps* ups);

#endif  // TERNOX_CONFIG_SERVED_UPS_H_
