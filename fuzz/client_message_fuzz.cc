// Messages of arbitrary bytes through both decoders of the channel between the
// daemon and a secondary's network client: what the client takes from the daemon,
// and what the daemon takes from the client. Whatever either takes must be exactly
// one message of its direction's types, every value in its bounds, and encode
// again to the same bytes; nothing reads as a message of both directions, nor of
// the server's channel.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "net/channel.h"

namespace {

bool Printable(const std::string& text, size_t shortest, size_t longest) {
  if (text.size() < shortest || text.size() > longest) return false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

bool Pem(const std::string& text) {
  if (text.empty() || text.size() > kLongestTlsPart) return false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool line_end = byte == '\n' || byte == '\r' || byte == '\t';
    if (!line_end && (byte < 0x20 || byte >= 0x7f)) return false;
  }
  return true;
}

// The daemon's message as the client took it, encoded again.
std::string AgainToClient(const ToClientMessage& message) {
  switch (message.type) {
    case ChannelType::kClientSettings: {
      const ClientSettings& s = message.settings;
      FUZZ_CHECK(Printable(s.port, 0, kLongestServedText));
      FUZZ_CHECK(Printable(s.user, 0, kLongestAccountText));
      FUZZ_CHECK(Printable(s.password, 0, kLongestClientPassword));
      FUZZ_CHECK(s.tls_mode <= 2);
      FUZZ_CHECK(Printable(s.fingerprint, 0, kLongestServedText));
      FUZZ_CHECK(Printable(s.authorities_setting, 0, kLongestServedText));
      FUZZ_CHECK(Printable(s.authorities_problem, 0, kLongestClientLogText));
      FUZZ_CHECK(s.authorities_bytes <= kLongestPemText);
      return EncodeClientSettings(s);
    }
    case ChannelType::kAuthoritiesPart:
      FUZZ_CHECK(Pem(message.part));
      return EncodeAuthoritiesPart(message.part);
    case ChannelType::kPoll:
      FUZZ_CHECK(message.command == 'Y' || message.command == 'Q');
      return EncodePoll(message.sequence, message.command);
    case ChannelType::kLogOut:
      return EncodeLogOut(message.sequence);
    default:
      FUZZ_CHECK(false);  // a type of another direction, or none at all
  }
  return std::string();
}

// The client's message as the daemon took it, encoded again.
std::string AgainFromClient(const FromClientMessage& message) {
  switch (message.type) {
    case ChannelType::kPollResult:
      FUZZ_CHECK(message.result >= -1 && message.result < 4096);
      FUZZ_CHECK(Printable(message.status, 0, kLongestServedText));
      return EncodePollResult(message.sequence, message.result, message.status);
    case ChannelType::kClientLog:
      FUZZ_CHECK(Printable(message.text, 1, kLongestClientLogText));
      return EncodeClientLog(message.text);
    case ChannelType::kLoggedOut:
      return EncodeLoggedOut(message.sequence);
    default:
      FUZZ_CHECK(false);
  }
  return std::string();
}

}  // namespace

int FuzzClientMessage(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string input(bytes, size);
  ToClientMessage to_client;
  bool taken_by_client = DecodeToClientMessage(bytes, size, &to_client);
  if (taken_by_client) FUZZ_CHECK(AgainToClient(to_client) == input);
  FromClientMessage from_client;
  bool taken_by_daemon = DecodeFromClientMessage(bytes, size, &from_client);
  if (taken_by_daemon) FUZZ_CHECK(AgainFromClient(from_client) == input);
  if (!taken_by_client && !taken_by_daemon) return 0;
  FUZZ_CHECK(!(taken_by_client && taken_by_daemon));
  // Neither end of the server's channel takes a message of the client's channel.
  DaemonMessage daemon_message;
  FUZZ_CHECK(!DecodeDaemonMessage(bytes, size, &daemon_message));
  ServerMessage server_message;
  FUZZ_CHECK(!DecodeServerMessage(bytes, size, &server_message));
  return 0;
}
