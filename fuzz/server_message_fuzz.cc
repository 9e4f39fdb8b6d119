// Messages of arbitrary bytes through the daemon's decoder of what its network
// server sends: whatever it takes must be exactly one message of the server's
// types, with every value in its bounds, and encode again to the same bytes.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "net/channel.h"
#include "net/refusal_log.h"

namespace {

bool Visible(const std::string& text, size_t longest) {
  if (text.empty() || text.size() > longest) return false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

int FuzzServerMessage(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  ServerMessage message;
  if (!DecodeServerMessage(bytes, size, &message)) return 0;
  std::string again;
  switch (message.type) {
    case ChannelType::kSettingsTaken:
      again = EncodeSettingsTaken(message.generation);
      break;
    case ChannelType::kForceShutdown:
      FUZZ_CHECK(Visible(message.account, kLongestAccountText));
      FUZZ_CHECK(Visible(message.address, kLongestAddressText));
      again = EncodeForceShutdown(message.account, message.address);
      break;
    case ChannelType::kWaitedSession:
      FUZZ_CHECK(message.waited ? Visible(message.account, kLongestAccountText)
                                : message.account.empty());
      FUZZ_CHECK(message.waited || !message.tls);
      again = EncodeWaitedSession(message.session, message.waited, message.tls,
                                  message.account);
      break;
    case ChannelType::kRefusedLogins:
      FUZZ_CHECK(message.account.empty() ||
                 Visible(message.account, kLongestAccountText));
      FUZZ_CHECK(Visible(message.address, kLongestAddressText));
      FUZZ_CHECK(message.count > 0 && message.refusal_kind <= kLastRefusalKind);
      again = EncodeRefusedLogins(message.refusal_kind, message.account, message.address,
                                  message.count);
      break;
    case ChannelType::kOutOfMemory:
      again = EncodeOutOfMemory();
      break;
    case ChannelType::kPong:
      again = EncodePong(message.ping);
      break;
    case ChannelType::kSessionChanged:
      FUZZ_CHECK(Visible(message.account, kLongestAccountText));
      FUZZ_CHECK(Visible(message.address, kLongestAddressText));
      again = EncodeSessionChanged(message.logged_in, message.account, message.address);
      break;
    default:
      FUZZ_CHECK(false);  // a type of the daemon's, or none at all
  }
  FUZZ_CHECK(again == std::string(bytes, size));
  // Nothing the server sends reads as a message of the daemon's.
  DaemonMessage daemon_message;
  FUZZ_CHECK(!DecodeDaemonMessage(bytes, size, &daemon_message));
  return 0;
}
