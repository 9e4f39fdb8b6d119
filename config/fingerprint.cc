// Certificate fingerprints in the text the settings and the log use.
#include "config/fingerprint.h"

namespace {

// Converts certificate digests to and from text. FingerprintText writes one canonical form, and
// ParseFingerprint accepts that form and looser ones, so whatever the first writes the second
// reads back to the same bytes. Both share this prefix, which has to stay upper case because the
// parser raises the input's letters before comparing.
constexpr char kFingerprintPrefix[] = "SHA256:";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FingerprintText(const Fingerprint& fingerprint) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = kFingerprintPrefix;
  for (size_t i = 0; i < fingerprint.size(); ++i) {
    if (i > 0) text += ':';
    // High half first: byte 0xA7 gives "A7".
    text += kHex[fingerprint[i] >> 4];
    text += kHex[fingerprint[i] & 15];
  }
  return text;
}

bool ParseFingerprint(std::string_view text, Fingerprint* fingerprint) {
  std::string_view prefix = kFingerprintPrefix;
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  text.remove_prefix(prefix.size());
  // Filled apart from the result, so `*fingerprint` keeps its old value when a later pair fails.
  Fingerprint read{};
  // Either every pair is followed by ":" (but the last) or none is.
  bool separated = text.size() > 2 && text[2] == ':';
  size_t at = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    if (i > 0 && separated) {
      if (at >= text.size() || text[at] != ':') return false;
      ++at;
    }
    // Keeps both digit reads below inside the text when it ends early.
    if (at + 2 > text.size()) return false;
    int high = HexDigit(text[at]), low = HexDigit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    read[i] = static_cast<uint8_t>(high * 16 + low);
    at += 2;
  }
  // Anything after the 32nd pair, even a closing ":", is refused.
  if (at != text.size()) return false;
  *fingerprint = read;
  return true;
}
