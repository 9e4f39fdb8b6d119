// The messages between the daemon and its network server process, and between the
// daemon and a secondary's network client process. Each message is
// one datagram of their channel: a type, the length of the body, and the body of
// that type. Encoding and decoding only; every decoder reads its bytes as if an
// enemy had written them, and takes a message only when all of it is as its type
// says: a known type, the exact length, strings bounded and printable, numbers in
// range.
#ifndef TERNOX_NET_CHANNEL_H_
#define TERNOX_NET_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "net/snapshot.h"
#include "net/users_file.h"

enum class ChannelType : uint32_t {
  // The daemon to the server. New settings are a kSettings, then as many kAccount,
  // kTlsPart (the certificate's bytes, then the key's) and kListener messages as it
  // announces, then kSettingsEnd.
  kSettings = 1,
  kAccount = 2,
  kTlsPart = 3,
  kListener = 4,  // carries the listening socket as its one handle
  kSettingsEnd = 5,
  kState = 6,
  kKnownLogin = 7,  // a pair that logged in, of the list handed to a new server
  kPing = 8,        // answered at once by kPong: the server is alive and reads
  // The server to the daemon.
  kSettingsTaken = 16,
  kForceShutdown = 17,
  kWaitedSession = 18,
  kRefusedLogins = 19,
  kOutOfMemory = 20,
  kSessionChanged = 21,  // a session logged in, or a logged-in one ended
  kPong = 22,
  // The daemon to its network client. New settings are a kClientSettings, then as
  // many kAuthoritiesPart messages as its authorities' bytes take.
  kClientSettings = 32,
  kAuthoritiesPart = 33,
  kPoll = 34,
  kLogOut = 35,
  // The network client to the daemon.
  kPollResult = 48,
  kClientLog = 49,
  kLoggedOut = 50,
};

constexpr size_t kChannelHeaderBytes = 8;
// No message is longer: the receivers' buffers are this size.
constexpr size_t kLongestChannelMessage = 24 * 1024;
// A TLS part's bytes; a PEM text is sent in as many parts as it takes.
constexpr size_t kLongestTlsPart = 16 * 1024;
constexpr size_t kLongestPemText = 256 * 1024;
// A request line holds no longer name or password: an account beyond it cannot log
// in, and is not sent.
constexpr size_t kLongestAccountText = 1024;
constexpr size_t kLongestAddressText = 64;
constexpr size_t kLongestServedText = 255;
constexpr uint32_t kMostChannelAccounts = 8192;
constexpr uint32_t kMostChannelListeners = 64;
// The most sessions the server holds, and so the most it can report waited for.
constexpr uint32_t kMostChannelSessions = kMostMaxConnections;
constexpr int64_t kShortestIdleLimitMs = 1000;
constexpr int64_t kLongestIdleLimitMs = 300 * 1000;

enum class TlsPartKind : uint8_t { kCertificate = 0, kKey = 1 };

// kSettings: what the server serves by, and what follows it.
struct ChannelSettings {
  uint32_t generation = 0;  // echoed by kSettingsTaken
  std::string ups_name;
  std::string port;
  bool anonymous_read = true;
  uint8_t tls_mode = 0;  // TlsMode: 0 off, 1 on, 2 required
  int64_t idle_limit_ms = kLongestIdleLimitMs;
  uint32_t max_connections = kMostChannelSessions;
  uint32_t accounts = 0;
  uint32_t listeners = 0;
  uint32_t certificate_bytes = 0;  // 0 and 0: STARTTLS is refused
  uint32_t key_bytes = 0;
};

// A message from the daemon, decoded. Only the fields of its type are set.
struct DaemonMessage {
  ChannelType type{};
  ChannelSettings settings;  // kSettings
  UserAccount account{};     // kAccount
  TlsPartKind tls_kind{};    // kTlsPart
  std::string tls_bytes;
  std::string listen_host;  // kListener
  uint16_t listen_port = 0;
  UpsSnapshot state{};  // kState
  std::string address_key;  // kKnownLogin
  std::string known_account;
  uint32_t ping = 0;        // kPing: echoed by kPong
};

// A message from the server, decoded.
struct ServerMessage {
  ChannelType type{};
  uint32_t generation = 0;  // kSettingsTaken
  std::string account;      // kForceShutdown, kSessionChanged; kRefusedLogins: empty
                            // for the names that are no account
  std::string address;      // kForceShutdown, kRefusedLogins, kSessionChanged
  uint32_t count = 0;       // kRefusedLogins: since the line before
  uint8_t refusal_kind = 0;  // kRefusedLogins: RefusalKind
  bool logged_in = false;   // kSessionChanged: true at its login, false at its end
  uint32_t session = 0;     // kWaitedSession: the server's number for the session
  bool waited = false;      // kWaitedSession: logged in (account set) or ended
  bool tls = false;         // kWaitedSession: the session runs TLS
  uint32_t ping = 0;        // kPong: the kPing's
};

// The longest text the network client may ask the daemon to log.
constexpr size_t kLongestClientLogText = 255;
constexpr size_t kLongestClientPassword = 1024;

// kClientSettings: what the network client's session is made with.
struct ClientSettings {
  std::string port;  // NAME@HOST[:PORT]
  std::string user;  // NETWORK_USER, NETWORK_PASSWORD
  std::string password;
  uint8_t tls_mode = 0;  // NETWORK_TLS as TlsMode: 0 off, 1 on, 2 required
  std::string fingerprint;  // NETWORK_FINGERPRINT as written
  std::string authorities_setting;  // NETWORK_CA as written
  // Why NETWORK_CA could not be read (then no bytes follow), or empty.
  std::string authorities_problem;
  uint32_t authorities_bytes = 0;
};

// A message from the daemon to its network client, decoded.
struct ToClientMessage {
  ChannelType type{};
  ClientSettings settings;  // kClientSettings
  std::string part;         // kAuthoritiesPart
  uint32_t sequence = 0;    // kPoll, kLogOut
  char command = 0;         // kPoll: 'Y' or 'Q'
};

// A message from the network client, decoded.
struct FromClientMessage {
  ChannelType type{};
  uint32_t sequence = 0;  // kPollResult, kLoggedOut: the request's
  int32_t result = 0;     // kPollResult: 0, -1 (no reply in time) or an errno value
  std::string status;     // kPollResult: ups.status as served (for "Q")
  std::string text;       // kClientLog
};

std::string EncodeClientSettings(const ClientSettings& settings);
std::string EncodeAuthoritiesPart(std::string_view bytes);
std::string EncodePoll(uint32_t sequence, char command);
std::string EncodeLogOut(uint32_t sequence);
std::string EncodePollResult(uint32_t sequence, int32_t result, std::string_view status);
std::string EncodeClientLog(std::string_view text);
std::string EncodeLoggedOut(uint32_t sequence);
bool DecodeToClientMessage(const char* bytes, size_t size, ToClientMessage* message);
bool DecodeFromClientMessage(const char* bytes, size_t size, FromClientMessage* message);

// Encoders. Each returns the whole message; empty when a value is beyond what its
// decoder takes (the message is then not to be sent).
std::string EncodeSettings(const ChannelSettings& settings);
std::string EncodeAccount(const UserAccount& account);
std::string EncodeTlsPart(TlsPartKind kind, std::string_view bytes);
std::string EncodeListener(std::string_view host, uint16_t port);
std::string EncodeSettingsEnd();
std::string EncodeState(const UpsSnapshot& state);
std::string EncodeKnownLogin(std::string_view address_key, std::string_view account);
std::string EncodePing(uint32_t ping);
std::string EncodePong(uint32_t ping);
std::string EncodeSettingsTaken(uint32_t generation);
std::string EncodeForceShutdown(std::string_view account, std::string_view address);
// A session of `account` (in TLS or not) logged in and is waited for (`waited`), or
// no longer is (then `account` is empty and `tls` false).
std::string EncodeWaitedSession(uint32_t session, bool waited, bool tls,
                                std::string_view account);
// `kind` is a RefusalKind; `account` empty for the names that are no account.
std::string EncodeRefusedLogins(uint8_t kind, std::string_view account,
                                std::string_view address, uint32_t count);
std::string EncodeOutOfMemory();
std::string EncodeSessionChanged(bool logged_in, std::string_view account,
                                 std::string_view address);

// Decoders: true with `*message` when the bytes are one whole message of a type
// that goes this way, false for anything else.
bool DecodeDaemonMessage(const char* bytes, size_t size, DaemonMessage* message);
bool DecodeServerMessage(const char* bytes, size_t size, ServerMessage* message);

#endif  // TERNOX_NET_CHANNEL_H_
