// The messages of the daemon's channel to its server: what is sent reads back as
// sent, and anything else is refused whole.
#include "net/channel.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace {

// A message of `type` with `body` and a header that tells its length truly.
std::string Message(uint32_t type, const std::string& body) {
  // The two copies below fill bytes 0 to 3 with the type and 4 to 7 with the length, both in the
  // machine's own byte order, so kChannelHeaderBytes must be at least 8.
  std::string bytes(kChannelHeaderBytes, '\0');
  // Counts the body alone, without the header: Message(5, "x") tells a length of 1.
  auto length = static_cast<uint32_t>(body.size());
  std::memcpy(bytes.data(), &type, 4);
  std::memcpy(bytes.data() + 4, &length, 4);
  return bytes + body;
}
// A string as a message body carries it: two bytes of length, then the characters with no
// terminator, so Text("::1") is 5 bytes. The cast would wrap for a text over 65535 bytes.
std::string Text(const std::string& text) {
  auto length = static_cast<uint16_t>(text.size());
  return std::string(reinterpret_cast<const char*>(&length), 2) + text;
}
// The four raw bytes of `value`, in machine order. The parameter is a copy, so taking its address
// touches nothing of the caller's.
std::string U32(uint32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); }

// Decodes as the daemon's side does. The size is passed along, so zero bytes inside the string
// reach the decoder.
bool FromServer(const std::string& bytes, ServerMessage* message) {
  return DecodeServerMessage(bytes.data(), bytes.size(), message);
}
bool FromDaemon(const std::string& bytes, DaemonMessage* message) {
  return DecodeDaemonMessage(bytes.data(), bytes.size(), message);
}

// One ServerMessage takes every answer in turn, so a decoder must also write the false and empty
// values: a leftover `waited` or "mon" from the message before would fail the checks.
TEST(ChannelTest, ServerMessagesReadBackAsSent) {
  ServerMessage m;
  ASSERT_TRUE(FromServer(EncodeSettingsTaken(41), &m));
  EXPECT_EQ(m.type, ChannelType::kSettingsTaken);
  EXPECT_EQ(m.generation, 41u);
  // An address may carry a zone, here "%eth0", and must come back with it.
  ASSERT_TRUE(FromServer(EncodeForceShutdown("boss", "fe80::1%eth0"), &m));
  EXPECT_EQ(m.type, ChannelType::kForceShutdown);
  EXPECT_EQ(m.account, "boss");
  EXPECT_EQ(m.address, "fe80::1%eth0");
  ASSERT_TRUE(FromServer(EncodeWaitedSession(7, true, true, "mon"), &m));
  EXPECT_EQ(m.type, ChannelType::kWaitedSession);
  EXPECT_EQ(m.session, 7u);
  EXPECT_TRUE(m.waited);
  EXPECT_TRUE(m.tls);
  EXPECT_EQ(m.account, "mon");
  // An ended session at the largest number 32 bits hold. It comes without TLS and without an
  // account, the one form in which an ended session can be encoded.
  ASSERT_TRUE(FromServer(EncodeWaitedSession(0xffffffffu, false, false, ""), &m));
  EXPECT_EQ(m.session, 0xffffffffu);
  EXPECT_FALSE(m.waited);
  EXPECT_EQ(m.account, "");
  // Kinds 0 and 1 are the ones used here; the bounds test below shows kind 2 refused.
  ASSERT_TRUE(FromServer(EncodeRefusedLogins(1, "mon", "10.0.0.9", 3), &m));
  EXPECT_EQ(m.type, ChannelType::kRefusedLogins);
  EXPECT_EQ(m.refusal_kind, 1);
  EXPECT_EQ(m.account, "mon");
  EXPECT_EQ(m.address, "10.0.0.9");
  EXPECT_EQ(m.count, 3u);
  // An empty account is allowed here, whereas a forced shutdown without an account is refused.
  ASSERT_TRUE(FromServer(EncodeRefusedLogins(0, "", "::1", 1200), &m));
  EXPECT_EQ(m.account, "");  // names that are no account
  EXPECT_EQ(m.count, 1200u);
  // Four different bytes with the top bit set, so swapped bytes or a sign-extended value would
  // show.
  ASSERT_TRUE(FromServer(EncodePong(0xfedcba98u), &m));
  EXPECT_EQ(m.type, ChannelType::kPong);
  EXPECT_EQ(m.ping, 0xfedcba98u);
}

TEST(ChannelTest, DaemonMessagesReadBackAsSent) {
  ChannelSettings settings;
  settings.generation = 7;
  settings.ups_name = "rack";
  // The port may hold a blank, but a UPS name with one is not encoded.
  settings.port = "/dev/tty S0";
  settings.anonymous_read = false;
  settings.tls_mode = 2;
  settings.idle_limit_ms = 5000;
  settings.max_connections = 900;
  settings.accounts = 2;
  settings.listeners = 1;
  // Certificate and key sizes differ, so reading the two fields in the wrong order would show.
  settings.certificate_bytes = 100;
  settings.key_bytes = 200;
  DaemonMessage m;
  ASSERT_TRUE(FromDaemon(EncodeSettings(settings), &m));
  EXPECT_EQ(m.type, ChannelType::kSettings);
  EXPECT_EQ(m.settings.generation, 7u);
  EXPECT_EQ(m.settings.ups_name, "rack");
  EXPECT_EQ(m.settings.port, "/dev/tty S0");
  EXPECT_FALSE(m.settings.anonymous_read);
  EXPECT_EQ(m.settings.tls_mode, 2);
  EXPECT_EQ(m.settings.idle_limit_ms, 5000);
  EXPECT_EQ(m.settings.max_connections, 900u);
  EXPECT_EQ(m.settings.accounts, 2u);
  EXPECT_EQ(m.settings.listeners, 1u);
  EXPECT_EQ(m.settings.certificate_bytes, 100u);
  EXPECT_EQ(m.settings.key_bytes, 200u);

  // Bytes of 0x80 and above pass in a password; a control byte such as 0x01 does not.
  ASSERT_TRUE(FromDaemon(EncodeAccount({"mon", "p\xc3\xa4ss", true}), &m));
  EXPECT_EQ(m.account.name, "mon");
  EXPECT_EQ(m.account.password, "p\xc3\xa4ss");
  EXPECT_TRUE(m.account.primary);

  // CR, LF and tab must survive in a TLS part, although a line feed in an address is refused.
  std::string pem = "-----BEGIN CERTIFICATE-----\r\nAAAA\n\t-----END CERTIFICATE-----\n";
  ASSERT_TRUE(FromDaemon(EncodeTlsPart(TlsPartKind::kKey, pem), &m));
  EXPECT_EQ(m.tls_kind, TlsPartKind::kKey);
  EXPECT_EQ(m.tls_bytes, pem);

  ASSERT_TRUE(FromDaemon(EncodeListener("::1", 3493), &m));
  EXPECT_EQ(m.listen_host, "::1");
  EXPECT_EQ(m.listen_port, 3493);

  ASSERT_TRUE(FromDaemon(EncodeSettingsEnd(), &m));
  EXPECT_EQ(m.type, ChannelType::kSettingsEnd);

  // The delay end lies beyond 32 bits (4294967296 is the first value that does), so a field cut to
  // four bytes would not read back.
  ASSERT_TRUE(FromDaemon(EncodeState(UpsSnapshot{true, 2, true, true, 123456789012}), &m));
  EXPECT_EQ(m.type, ChannelType::kState);
  EXPECT_TRUE(m.state.link_up);
  EXPECT_EQ(m.state.power_state, 2);
  EXPECT_TRUE(m.state.low_battery);
  EXPECT_TRUE(m.state.shutting_down);
  EXPECT_EQ(m.state.delay_ends_ms, 123456789012);

  ASSERT_TRUE(FromDaemon(EncodePing(0xfedcba98u), &m));
  EXPECT_EQ(m.type, ChannelType::kPing);
  EXPECT_EQ(m.ping, 0xfedcba98u);
}

// Bytes the daemon must refuse as a message of its server.
TEST(ChannelTest, TheDaemonRefusesAnythingButAWholeServerMessage) {
  std::string fsd = EncodeForceShutdown("boss", "::1");
  // Here the header will count the added byte, unlike the plain `fsd + "x"` below. The told length
  // then matches the bytes, and the refusal has to come from the body not being used up.
  std::string with_extra = fsd + "x";
  // Raising one byte is enough on a little-endian machine: the body is 2 + 4 + 2 + 3 = 11 bytes
  // and becomes 12, with no carry into the next byte.
  with_extra[4] = static_cast<char>(with_extra[4] + 1);  // the length tells the extra
  // Broken bodies are built with Message and raw type numbers, because the encoders return an
  // empty string for values out of bounds. The others are sound messages cut, extended or meant
  // for the other direction.
  static const struct {
    const char* what;
    // Bytes with a zero among them are given with their count, as a plain literal would end at the
    // zero. In "\xff\x00" the length reads 255 while just 7 bytes follow, so the string would run
    // past the body.
    std::string bytes;
  } kCases[] = {
      {"nothing", ""},
      {"a header cut short", fsd.substr(0, 5)},
      {"a body cut short", fsd.substr(0, fsd.size() - 1)},
      {"a byte beyond the length", fsd + "x"},
      {"a byte the body does not use", with_extra},
      {"a length that lies", Message(18, U32(1) + "xy").substr(0, 12)},
      {"an unknown type", Message(99, U32(1))},
      {"a type of the daemon's", EncodeSettingsEnd()},
      {"a state, the daemon's", EncodeState(UpsSnapshot{true, 0, false, false, -1})},
      {"a ping, the daemon's", EncodePing(1)},
      {"a pong cut short", EncodePong(1).substr(0, 11)},
      {"an empty account", Message(17, Text("") + Text("::1"))},
      {"a blank in an account", Message(17, Text("bo ss") + Text("::1"))},
      {"a control byte in an address", Message(17, Text("boss") + Text("::1\n"))},
      {"a NUL in an account", Message(17, Text(std::string("bo\0ss", 5)) + Text("::1"))},
      {"an address too long", Message(19, Text(std::string(65, '1')) + U32(1))},
      {"an account too long",
       Message(17, Text(std::string(kLongestAccountText + 1, 'a')) + Text("::1"))},
      {"a string that runs past the body",
       Message(19, std::string("\xff\x00", 2) + "abc" + U32(1))},
      {"a waited session without its account",
       Message(18, U32(1) + std::string("\x01\x00", 2) + Text(""))},
      {"an ended session with an account",
       Message(18, U32(1) + std::string("\x00\x00", 2) + Text("mon"))},
      {"an ended session in TLS", Message(18, U32(1) + std::string("\x00\x01", 2) + Text(""))},
      {"a waited flag of 2", Message(18, U32(1) + std::string("\x02\x00", 2) + Text("mon"))},
      {"no refused login", Message(19, Text("::1") + U32(0))},
      {"a message too long",
       Message(17, Text("a") + std::string(kLongestChannelMessage, 'a'))},
  };
  // A fresh message each time, and nothing but the result is checked: what a failed decode leaves
  // in it is not promised.
  for (const auto& c : kCases) {
    ServerMessage m;
    EXPECT_FALSE(FromServer(c.bytes, &m)) << c.what;
  }
}

TEST(ChannelTest, TheServerRefusesAnythingButAWholeDaemonMessage) {
  ChannelSettings settings;
  // A name is all that has to be added to default settings to make them encodable.
  settings.ups_name = "ups";
  std::string good = EncodeSettings(settings);
  DaemonMessage m;
  // The uncut message must pass first, or the refusal of its shortened copy below would prove
  // nothing about the cut.
  ASSERT_TRUE(FromDaemon(good, &m));
  // Link flag, power state and two more flags, one byte each, then a 64-bit delay end of -1. The
  // case below keeps the first four bytes and appends seven zeros and 0x80, the lowest 64-bit
  // number on a little-endian machine.
  std::string state_body = std::string("\x01\x01\x00\x00", 4) + std::string(8, '\xff');
  static const struct {
    const char* what;
    std::string bytes;
  } kCases[] = {
      {"settings cut short", good.substr(0, good.size() - 1)},
      {"a message of the server's", EncodeWaitedSession(1, true, false, "mon")},
      {"a flag of 2", Message(2, Text("a") + Text("b") + "\x02")},
      {"a power state of 3", Message(6, std::string("\x01\x03\x00\x00", 4) +
                                             std::string(8, '\xff'))},
      {"a delay end before -1", Message(6, state_body.substr(0, 4) + std::string(7, '\0') +
                                               "\x80")},
      {"a TLS part of a third kind", Message(3, "\x02" + Text("AAAA"))},
      {"a TLS part with a NUL", Message(3, std::string("\x00", 1) + Text(std::string("A\0A", 3)))},
      {"a listener on port 0", Message(4, Text("::1") + std::string("\0\0", 2))},
      {"an end with a body", Message(5, "x")},
      {"a pong, the server's", EncodePong(1)},
      {"a ping with a byte beyond", Message(7, U32(1) + "x")},
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(FromDaemon(c.bytes, &m)) << c.what;
  }
}

// What a decoder would refuse is never encoded: the sender learns it at once.
TEST(ChannelTest, ValuesBeyondTheirBoundsAreNotEncoded) {
  // An empty string is how an encoder refuses, so the caller has to test for it before sending.
  ChannelSettings blank_name;
  blank_name.ups_name = "two words";
  EXPECT_EQ(EncodeSettings(blank_name), "");
  // A key size without a certificate size is refused, though both together encode in the test
  // above.
  ChannelSettings key_alone;
  key_alone.ups_name = "ups";
  key_alone.key_bytes = 10;
  EXPECT_EQ(EncodeSettings(key_alone), "");
  ChannelSettings short_idle;
  short_idle.ups_name = "ups";
  short_idle.idle_limit_ms = 999;
  EXPECT_EQ(EncodeSettings(short_idle), "");
  // The nearest values outside the range, one below the fewest and one above the most. Both must
  // have the type uint32_t, or the loop's list has no single type to deduce.
  for (uint32_t connections : {uint32_t{kFewestMaxConnections} - 1, kMostChannelSessions + 1}) {
    ChannelSettings beyond;
    beyond.ups_name = "ups";
    beyond.max_connections = connections;
    EXPECT_EQ(EncodeSettings(beyond), "") << connections;
  }
  EXPECT_EQ(EncodeAccount({"a", std::string("p\x01", 2), false}), "");
  EXPECT_EQ(EncodeAccount({std::string(kLongestAccountText + 1, 'a'), "p", false}), "");
  // One byte over the bound; exactly kLongestTlsPart bytes are used below as the largest part.
  EXPECT_EQ(EncodeTlsPart(TlsPartKind::kCertificate, std::string(kLongestTlsPart + 1, 'A')),
            "");
  EXPECT_EQ(EncodeState(UpsSnapshot{true, 3, false, false, -1}), "");
  // A waited session must name an account without blanks, and an ended one may carry neither an
  // account nor TLS.
  EXPECT_EQ(EncodeWaitedSession(1, true, false, ""), "");
  EXPECT_EQ(EncodeWaitedSession(1, false, false, "mon"), "");
  EXPECT_EQ(EncodeWaitedSession(1, false, true, ""), "");
  EXPECT_EQ(EncodeWaitedSession(1, true, false, "two words"), "");
  // A report of refused logins needs a count of at least 1, a known kind and an account without
  // blanks.
  EXPECT_EQ(EncodeRefusedLogins(0, "mon", "::1", 0), "");
  EXPECT_EQ(EncodeRefusedLogins(2, "mon", "::1", 1), "");
  EXPECT_EQ(EncodeRefusedLogins(0, "a b", "::1", 1), "");
  // The largest message of each kind fits in a receiver's buffer.
  ChannelSettings widest;
  // Raising kLongestServedText may call for a larger kLongestChannelMessage, since both texts can
  // be at their longest in one message.
  widest.ups_name = std::string(kLongestServedText, 'u');
  widest.port = std::string(kLongestServedText, 'p');
  EXPECT_LE(EncodeSettings(widest).size(), kLongestChannelMessage);
  // The compared size includes the header and the kind, not just the part's own bytes.
  EXPECT_LE(EncodeTlsPart(TlsPartKind::kKey, std::string(kLongestTlsPart, 'A')).size(),
            kLongestChannelMessage);
  UserAccount widest_account{std::string(kLongestAccountText, 'a'),
                             std::string(kLongestAccountText, 'b'), true};
  EXPECT_LE(EncodeAccount(widest_account).size(), kLongestChannelMessage);
}

}  // namespace
