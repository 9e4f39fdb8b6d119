// A PORT setting of the form NAME@HOST[:PORT]: the UPS a secondary follows over
// the network.
#ifndef TERNOX_CONFIG_SERVED_UPS_H_
#define TERNOX_CONFIG_SERVED_UPS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_string.h"

constexpr uint16_t kDefaultUpsServerPort = 3493;

struct ServedUps {
  std::string name;  // the UPS's name at the server
  std::string host;  // a host name, or an IPv4 or IPv6 address (without brackets)
  uint16_t port;
};

// What a PORT value names. A value that begins with "/" or "." is a device path,
// whatever it holds (/dev/serial/by-id/x@y); any other value with an "@" is meant
// as a served UPS, and one that does not read as NAME@HOST[:PORT] is a
// configuration error; everything else (COMn, a device name) is a serial device.
enum class PortKind : uint8_t { kSerialDevice, kServedUps, kBadServedUps };

// The one place that tells them apart. With kServedUps, `*ups` (when given) holds
// what the value names.
PortKind ClassifyPort(const ByteString& value, ServedUps* ups = nullptr);

// True when `value` is meant as a served UPS (ClassifyPort), readable or not.
bool IsServedUpsSetting(const ByteString& value);

// True for a name a UPS can be served under and asked for: printable, no blank,
// no quote, no backslash, no "@".
bool IsUpsName(std::string_view name);

// Reads NAME@HOST, NAME@HOST:PORT, NAME@[IPV6] or NAME@[IPV6]:PORT. False, with
// `*ups` unchanged, for any other text.
bool ParseServedUps(const ByteString& value, ServedUps* ups);

#endif  // TERNOX_CONFIG_SERVED_UPS_H_
