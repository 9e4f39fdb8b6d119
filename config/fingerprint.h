// A certificate's fingerprint: how NETWORK_FINGERPRINT pins a server, and how the
// log shows one.
#ifndef TERNOX_CONFIG_FINGERPRINT_H_
#define TERNOX_CONFIG_FINGERPRINT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The SHA-256 digest of a certificate (of its DER form).
using Fingerprint = std::array<uint8_t, 32>;

// "SHA256:" and the 32 bytes in upper-case hex, pairs separated by ":".
std::string FingerprintText(const Fingerprint& fingerprint);
// Reads "SHA256:" (any case) and 64 hex digits, pairs separated by ":" or not at all.
bool ParseFingerprint(std::string_view text, Fingerprint* fingerprint);

#endif  // TERNOX_CONFIG_FINGERPRINT_H_
