// The LISTEN setting: where the server listens.
#ifndef TERNOX_CONFIG_LISTEN_ADDRESS_H_
#define TERNOX_CONFIG_LISTEN_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr uint16_t kDefaultNetworkPort = 3493;

struct ListenAddress {
  std::string host;  // numeric, without brackets
  uint16_t port;
};

// Entries separated by blanks or commas: ADDRESS or ADDRESS:PORT, an IPv6 address
// in brackets ("[::1]:3493"). Entries that are not of that form go to `bad`.
std::vector<ListenAddress> ParseListenSetting(std::string_view value,
                                              std::vector<std::string>* bad);

#endif  // TERNOX_CONFIG_LISTEN_ADDRESS_H_
