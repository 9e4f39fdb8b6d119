// The address a client is counted by: an IPv4 address, or the /64 network of an
// IPv6 address (one holder of a /64 may use any of its addresses).
#ifndef TERNOX_NET_ADDRESS_KEY_H_
#define TERNOX_NET_ADDRESS_KEY_H_

#include <string>
#include <string_view>

// `numeric` as the accept gave it ("192.0.2.7", "2001:db8::1"): an IPv4 address as
// it is (also one mapped into IPv6, "::ffff:192.0.2.7"), an IPv6 address as its
// first 64 bits ("2001:db8:0:0::/64"). A text that is neither is its own key.
std::string AddressKey(std::string_view numeric);

#endif  // TERNOX_NET_ADDRESS_KEY_H_
