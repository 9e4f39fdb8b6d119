// Encoding and decoding the messages of the daemon's channel to its server.
#include "net/channel.h"

#include <cstring>

#include "net/refusal_log.h"

namespace {

// Numbers go out little-endian whatever the machine, strings as a 16-bit length
// and their bytes.
class Writer {
 public:
  // The type and a zero length fill the first 8 bytes, kChannelHeaderBytes, so the body always
  // starts at offset 8 and Done can find the length at offset 4.
  explicit Writer(ChannelType type) {
    U32(static_cast<uint32_t>(type));
    U32(0);  // the body's length, set by Done
  }
  void U8(uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void U16(uint16_t value) {
    for (int i = 0; i < 2; ++i) U8(static_cast<uint8_t>(value >> (8 * i)));
  }
  void U32(uint32_t value) {
    for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(value >> (8 * i)));
  }
  // The cast to unsigned comes first so that the shifts work on the plain bit pattern: -1 goes out
  // as eight bytes of 0xff, and Reader::I64 puts it together again as -1.
  void I64(int64_t value) {
    auto bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(bits >> (8 * i)));
  }
  // The length is cut to 16 bits without a check, so 65536 bytes would be announced as 0. The
  // encoders therefore bound each text with Fits first; the largest bound, kLongestTlsPart, is
  // 16384.
  void Text(std::string_view text) {
    U16(static_cast<uint16_t>(text.size()));
    bytes_.append(text);
  }
  // Ends the message and moves its bytes out, so a writer is used for one message and not after
  // this call. A ping, for example, is 12 bytes in all, and the length written is 12 - 8 = 4.
  std::string Done() {
    auto length = static_cast<uint32_t>(bytes_.size() - kChannelHeaderBytes);
    // Overwrites bytes 4 to 7, low byte first as U32 writes them, because the body's size is known
    // only now.
    for (int i = 0; i < 4; ++i) bytes_[4 + i] = static_cast<char>(length >> (8 * i));
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
};

// Reads a body; any read past its end, or a string out of bounds, spoils it for
// good, and a body is taken only when it is read to its exact end unspoiled.
class Reader {
 public:
  // Keeps the pointer and copies nothing: the bytes must outlive the reader. The strings that Text
  // returns are copies and may outlive both.
  Reader(const char* bytes, size_t size) : bytes_(bytes), size_(size) {}
  // The base of every number read. After a spoiled read used_ equals size_, so each later call
  // fails here too and gives 0, and no byte beyond the end is touched.
  uint8_t U8() {
    if (used_ + 1 > size_) return Spoil();
    return static_cast<uint8_t>(bytes_[used_++]);
  }
  // A number cut off by the end comes out with zeros for its lost bytes. The callers need not test
  // for that after each read, since Whole refuses the message in the end.
  uint16_t U16() {
    uint16_t value = 0;
    for (int i = 0; i < 2; ++i) value |= static_cast<uint16_t>(U8() << (8 * i));
    return value;
  }
  uint32_t U32() {
    uint32_t value = 0;
    // The byte is widened to uint32_t before the shift. As a plain int, a top byte of 0x80 or more
    // shifted by 24 would run into the sign bit.
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(U8()) << (8 * i);
    return value;
  }
  int64_t I64() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(U8()) << (8 * i);
    return static_cast<int64_t>(value);
  }
  // Takes 0 and 1 only. A byte of 2 spoils the body and reads as false, so a flag has a single
  // encoding for each of its values.
  bool Flag() {
    uint8_t value = U8();
    if (value > 1) Spoil();
    return value == 1;
  }
  // A string of `shortest` to `longest` bytes, each of which `allowed` takes.
  std::string Text(size_t shortest, size_t longest, bool (*allowed)(unsigned char)) {
    size_t length = U16();
    // The bounds are checked before anything is copied: a length of 300 with 10 bytes left spoils
    // the body and reads no text. Both limits are inclusive, and a shortest of 0 lets the empty
    // string through.
    if (!good_ || length < shortest || length > longest || used_ + length > size_) {
      Spoil();
      return std::string();
    }
    std::string text(bytes_ + used_, length);
    used_ += length;
    for (char c : text) {
      if (!allowed(static_cast<unsigned char>(c))) {
        Spoil();
        return std::string();
      }
    }
    return text;
  }
  // Ties a check on values already read to the same state as a failed read. A condition that holds
  // never mends a spoiled body, so a decoder may read all its fields first and check them together
  // afterwards.
  void Require(bool condition) {
    if (!condition) Spoil();
  }
  // Both halves are needed. Spoil also moves used_ to the end, so only good_ tells a failure from
  // success; and a body with a byte too many, such as a ping of 5 bytes, reads without failure but
  // leaves used_ at 4.
  bool Whole() const { return good_ && used_ == size_; }

 private:
  // Returns 0 so that U8 can hand the result straight on as its value. Moving used_ to the end is
  // what makes every read after this one fail as well.
  uint8_t Spoil() {
    good_ = false;
    used_ = size_;
    return 0;
  }
  const char* bytes_;
  size_t size_;
  size_t used_ = 0;
  bool good_ = true;
};

// Visible characters, and bytes of a multibyte character; no blank.
bool Visible(unsigned char c) { return c > 0x20 && c != 0x7f; }
// Visible characters and the blank.
bool Printable(unsigned char c) { return c >= 0x20 && c != 0x7f; }
// What a PEM text holds: printable ASCII and line ends.
bool PemByte(unsigned char c) {
  // Narrower than Printable at the top, as bytes from 0x80 up are refused, and wider at the
  // bottom, as the tab and the line ends are taken. A zero byte is refused.
  return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t';
}

// The senders' counterpart of Reader::Text, with the same inclusive bounds and the same character
// tests. An encoder and its decoder must pass the same limits, or a message that was sent will be
// refused on arrival.
bool Fits(std::string_view text, size_t shortest, size_t longest,
          bool (*allowed)(unsigned char)) {
  if (text.size() < shortest || text.size() > longest) return false;
  for (char c : text) {
    if (!allowed(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The header, read: the body of a message of a known type and exact length.
bool ReadHeader(const char* bytes, size_t size, ChannelType* type, Reader* body) {
  // Must come first: it makes sure that the 8 header bytes are there to read, and that the
  // subtraction below cannot wrap around.
  if (size < kChannelHeaderBytes || size > kLongestChannelMessage) return false;
  Reader header(bytes, kChannelHeaderBytes);
  // The number is not compared with the known types here. It is stored as it came, and the default
  // case of each decoder's switch refuses those it does not handle.
  uint32_t kind = header.U32();
  uint32_t length = header.U32();
  // The length must match the datagram exactly, neither shorter nor longer: one of 12 bytes has to
  // announce 4. On this return, as on the one above, the type and the body are left untouched.
  if (length != size - kChannelHeaderBytes) return false;
  *type = static_cast<ChannelType>(kind);
  *body = Reader(bytes + kChannelHeaderBytes, length);
  return true;
}

}  // namespace

// Refuses values out of range instead of clamping them. The last test wants the certificate and
// the key both present or both absent: sizes of 1200 and 0 give an empty string. The same limits
// stand in the kSettings case of DecodeDaemonMessage, and the two lists have to change together.
std::string EncodeSettings(const ChannelSettings& s) {
  if (!Fits(s.ups_name, 0, kLongestServedText, Visible) ||
      !Fits(s.port, 0, kLongestServedText, Printable) || s.tls_mode > 2 ||
      s.idle_limit_ms < kShortestIdleLimitMs || s.idle_limit_ms > kLongestIdleLimitMs ||
      s.max_connections < kFewestMaxConnections || s.max_connections > kMostChannelSessions ||
      s.accounts > kMostChannelAccounts || s.listeners > kMostChannelListeners ||
      s.certificate_bytes > kLongestPemText || s.key_bytes > kLongestPemText ||
      (s.certificate_bytes == 0) != (s.key_bytes == 0))
    return std::string();
  // The order of the writes is the format, as nothing in the body names its fields;
  // DecodeDaemonMessage reads them in this same order. The numbers and flags take 34 bytes and the
  // two strings at most 257 each with their lengths, so the message is at most 8 + 34 + 514 = 556
  // bytes.
  Writer writer(ChannelType::kSettings);
  writer.U32(s.generation);
  writer.Text(s.ups_name);
  writer.Text(s.port);
  writer.U8(s.anonymous_read ? 1 : 0);
  writer.U8(s.tls_mode);
  writer.I64(s.idle_limit_ms);
  writer.U32(s.max_connections);
  writer.U32(s.accounts);
  writer.U32(s.listeners);
  writer.U32(s.certificate_bytes);
  writer.U32(s.key_bytes);
  return writer.Done();
}

// Visible refuses blanks, so a name or password with a space in it gives an empty string, as an
// empty one does.
std::string EncodeAccount(const UserAccount& account) {
  if (!Fits(account.name, 1, kLongestAccountText, Visible) ||
      !Fits(account.password, 1, kLongestAccountText, Visible))
    return std::string();
  Writer writer(ChannelType::kAccount);
  writer.Text(account.name);
  writer.Text(account.password);
  writer.U8(account.primary ? 1 : 0);
  return writer.Done();
}

// The caller cuts the PEM text to size. A text of 40000 bytes takes three parts, of 16384, 16384
// and 7232 bytes. A full part makes a message of 8 + 1 + 2 + 16384 = 16395 bytes, within
// kLongestChannelMessage.
std::string EncodeTlsPart(TlsPartKind kind, std::string_view bytes) {
  if (!Fits(bytes, 1, kLongestTlsPart, PemByte)) return std::string();
  Writer writer(ChannelType::kTlsPart);
  writer.U8(static_cast<uint8_t>(kind));
  writer.Text(bytes);
  return writer.Done();
}

std::string EncodeListener(std::string_view host, uint16_t port) {
  if (!Fits(host, 1, kLongestAddressText, Visible)) return std::string();
  Writer writer(ChannelType::kListener);
  writer.Text(host);
  writer.U16(port);
  return writer.Done();
}

// The header is the whole message: 8 bytes, with a length of 0. The decoder reads no field for it,
// so any body byte would make Whole fail.
std::string EncodeSettingsEnd() { return Writer(ChannelType::kSettingsEnd).Done(); }

std::string EncodeState(const UpsSnapshot& state) {
  // The lowest delay_ends_ms that passes is -1; the decoder holds to the same two limits.
  if (state.power_state > kLastPowerState || state.delay_ends_ms < -1) {
    return std::string();
  }
  Writer writer(ChannelType::kState);
  writer.U8(state.link_up ? 1 : 0);
  writer.U8(state.power_state);
  writer.U8(state.low_battery ? 1 : 0);
  writer.U8(state.shutting_down ? 1 : 0);
  writer.I64(state.delay_ends_ms);
  return writer.Done();
}

std::string EncodeKnownLogin(std::string_view address_key, std::string_view account) {
  if (!Fits(address_key, 1, kLongestAddressText, Visible) ||
      !Fits(account, 1, kLongestAccountText, Visible))
    return std::string();
  Writer writer(ChannelType::kKnownLogin);
  writer.Text(address_key);
  writer.Text(account);
  return writer.Done();
}

std::string EncodePing(uint32_t ping) {
  Writer writer(ChannelType::kPing);
  writer.U32(ping);
  return writer.Done();
}

// Has the same body as a ping and differs in its type alone. That is enough to keep the directions
// apart, since DecodeDaemonMessage takes only kPing and DecodeServerMessage only kPong.
std::string EncodePong(uint32_t ping) {
  Writer writer(ChannelType::kPong);
  writer.U32(ping);
  return writer.Done();
}

std::string EncodeSettingsTaken(uint32_t generation) {
  Writer writer(ChannelType::kSettingsTaken);
  writer.U32(generation);
  return writer.Done();
}

std::string EncodeForceShutdown(std::string_view account, std::string_view address) {
  if (!Fits(account, 1, kLongestAccountText, Visible) ||
      !Fits(address, 1, kLongestAddressText, Visible))
    return std::string();
  Writer writer(ChannelType::kForceShutdown);
  writer.Text(account);
  writer.Text(address);
  return writer.Done();
}

std::string EncodeWaitedSession(uint32_t session, bool waited, bool tls,
                                std::string_view account) {
  // What is allowed depends on `waited`. When true, the account must have 1 to kLongestAccountText
  // visible characters and `tls` may be either; when false, the account must be empty and `tls`
  // false. So session 7 with false, false and no name makes a body of 4 + 1 + 1 + 2 = 8 bytes,
  // while the same with `tls` true gives an empty string.
  if (waited ? !Fits(account, 1, kLongestAccountText, Visible) : !account.empty() || tls)
    return std::string();
  Writer writer(ChannelType::kWaitedSession);
  writer.U32(session);
  writer.U8(waited ? 1 : 0);
  writer.U8(tls ? 1 : 0);
  writer.Text(account);
  return writer.Done();
}

std::string EncodeRefusedLogins(uint8_t kind, std::string_view account,
                                std::string_view address, uint32_t count) {
  // The account may be empty here, unlike the address. A count of 0 is refused, because such a
  // message would report nothing.
  if (kind > kLastRefusalKind || !Fits(account, 0, kLongestAccountText, Visible) ||
      !Fits(address, 1, kLongestAddressText, Visible) || count == 0)
    return std::string();
  Writer writer(ChannelType::kRefusedLogins);
  writer.U8(kind);
  writer.Text(account);
  writer.Text(address);
  writer.U32(count);
  return writer.Done();
}

std::string EncodeOutOfMemory() { return Writer(ChannelType::kOutOfMemory).Done(); }

std::string EncodeSessionChanged(bool logged_in, std::string_view account,
                                 std::string_view address) {
  if (!Fits(account, 1, kLongestAccountText, Visible) ||
      !Fits(address, 1, kLongestAddressText, Visible))
    return std::string();
  Writer writer(ChannelType::kSessionChanged);
  writer.U8(logged_in ? 1 : 0);
  writer.Text(account);
  writer.Text(address);
  return writer.Done();
}

// Fields are written as they are read, before the message is known to be good, so after a false
// return `*message` may be partly filled and must not be used. Nothing is reset either: in a
// message object used again, the fields of other types keep their former values.
bool DecodeDaemonMessage(const char* bytes, size_t size, DaemonMessage* message) {
  // A placeholder, as Reader has no default constructor; ReadHeader replaces it with one over the
  // body.
  Reader body(nullptr, 0);
  if (!ReadHeader(bytes, size, &message->type, &body)) return false;
  switch (message->type) {
    case ChannelType::kSettings: {
      ChannelSettings& s = message->settings;
      s.generation = body.U32();
      s.ups_name = body.Text(0, kLongestServedText, Visible);
      s.port = body.Text(0, kLongestServedText, Printable);
      s.anonymous_read = body.Flag();
      s.tls_mode = body.U8();
      s.idle_limit_ms = body.I64();
      s.max_connections = body.U32();
      s.accounts = body.U32();
      s.listeners = body.U32();
      s.certificate_bytes = body.U32();
      s.key_bytes = body.U32();
      // Checked after all the reads, which is harmless as the values are only stored until then.
      // Had a read failed, the zeros it left would not matter, because the body stays spoiled.
      body.Require(s.tls_mode <= 2 && s.idle_limit_ms >= kShortestIdleLimitMs &&
                   s.idle_limit_ms <= kLongestIdleLimitMs &&
                   s.max_connections >= kFewestMaxConnections &&
                   s.max_connections <= kMostChannelSessions &&
                   s.accounts <= kMostChannelAccounts &&
                   s.listeners <= kMostChannelListeners &&
                   s.certificate_bytes <= kLongestPemText &&
                   s.key_bytes <= kLongestPemText &&
                   (s.certificate_bytes == 0) == (s.key_bytes == 0));
      break;
    }
    case ChannelType::kAccount:
      message->account.name = body.Text(1, kLongestAccountText, Visible);
      message->account.password = body.Text(1, kLongestAccountText, Visible);
      message->account.primary = body.Flag();
      break;
    case ChannelType::kTlsPart: {
      uint8_t kind = body.U8();
      // A kind of 2 or more is still cast on the next line, which is defined for an enum with a
      // fixed underlying type, but the message is then refused.
      body.Require(kind <= 1);
      message->tls_kind = static_cast<TlsPartKind>(kind);
      message->tls_bytes = body.Text(1, kLongestTlsPart, PemByte);
      break;
    }
    case ChannelType::kListener:
      message->listen_host = body.Text(1, kLongestAddressText, Visible);
      message->listen_port = body.U16();
      body.Require(message->listen_port != 0);
      break;
    case ChannelType::kSettingsEnd:
      break;
    case ChannelType::kState: {
      UpsSnapshot& state = message->state;
      state.link_up = body.Flag();
      state.power_state = body.U8();
      state.low_battery = body.Flag();
      state.shutting_down = body.Flag();
      state.delay_ends_ms = body.I64();
      body.Require(state.power_state <= kLastPowerState && state.delay_ends_ms >= -1);
      break;
    }
    case ChannelType::kKnownLogin:
      message->address_key = body.Text(1, kLongestAddressText, Visible);
      message->known_account = body.Text(1, kLongestAccountText, Visible);
      break;
    case ChannelType::kPing:
      message->ping = body.U32();
      break;
    // Types that go the other way, such as kPong, end here along with unknown numbers.
    default:
      return false;
  }
  return body.Whole();
}

bool DecodeServerMessage(const char* bytes, size_t size, ServerMessage* message) {
  Reader body(nullptr, 0);
  if (!ReadHeader(bytes, size, &message->type, &body)) return false;
  switch (message->type) {
    case ChannelType::kSettingsTaken:
      message->generation = body.U32();
      break;
    case ChannelType::kForceShutdown:
      message->account = body.Text(1, kLongestAccountText, Visible);
      message->address = body.Text(1, kLongestAddressText, Visible);
      break;
    case ChannelType::kWaitedSession:
      message->session = body.U32();
      message->waited = body.Flag();
      message->tls = body.Flag();
      // Mirrors the test in EncodeWaitedSession. `waited` has to be read before this and before
      // the account, as it also picks the account's bounds: 1 to kLongestAccountText when true,
      // exactly 0 when false.
      body.Require(message->waited || !message->tls);
      message->account =
          body.Text(message->waited ? 1 : 0, message->waited ? kLongestAccountText : 0,
                    Visible);
      break;
    case ChannelType::kRefusedLogins:
      message->refusal_kind = body.U8();
      message->account = body.Text(0, kLongestAccountText, Visible);
      message->address = body.Text(1, kLongestAddressText, Visible);
      message->count = body.U32();
      body.Require(message->refusal_kind <= kLastRefusalKind && message->count > 0);
      break;
    case ChannelType::kOutOfMemory:
      break;
    case ChannelType::kSessionChanged:
      message->logged_in = body.Flag();
      message->account = body.Text(1, kLongestAccountText, Visible);
      message->address = body.Text(1, kLongestAddressText, Visible);
      break;
    case ChannelType::kPong:
      message->ping = body.U32();
      break;
    default:
      return false;
  }
  return body.Whole();
}

namespace {

// A poll's result: success, no reply in time, or an errno value.
bool PollResultInRange(int32_t result) { return result >= -1 && result < 4096; }

}  // namespace

// These texts are tested with Printable, so blanks may stand in them, unlike in EncodeAccount.
// With every string at its longest the message has 8 + 3085 = 3093 bytes.
std::string EncodeClientSettings(const ClientSettings& s) {
  if (!Fits(s.port, 0, kLongestServedText, Printable) ||
      !Fits(s.user, 0, kLongestAccountText, Printable) ||
      !Fits(s.password, 0, kLongestClientPassword, Printable) || s.tls_mode > 2 ||
      !Fits(s.fingerprint, 0, kLongestServedText, Printable) ||
      !Fits(s.authorities_setting, 0, kLongestServedText, Printable) ||
      !Fits(s.authorities_problem, 0, kLongestClientLogText, Printable) ||
      s.authorities_bytes > kLongestPemText)
    return std::string();
  Writer writer(ChannelType::kClientSettings);
  writer.Text(s.port);
  writer.Text(s.user);
  writer.Text(s.password);
  writer.U8(s.tls_mode);
  writer.Text(s.fingerprint);
  writer.Text(s.authorities_setting);
  writer.Text(s.authorities_problem);
  writer.U32(s.authorities_bytes);
  return writer.Done();
}

// Split like the TLS parts, but without a kind byte, as only one PEM text travels this way.
std::string EncodeAuthoritiesPart(std::string_view bytes) {
  if (!Fits(bytes, 1, kLongestTlsPart, PemByte)) return std::string();
  Writer writer(ChannelType::kAuthoritiesPart);
  writer.Text(bytes);
  return writer.Done();
}

std::string EncodePoll(uint32_t sequence, char command) {
  if (command != 'Y' && command != 'Q') return std::string();
  Writer writer(ChannelType::kPoll);
  writer.U32(sequence);
  writer.U8(static_cast<uint8_t>(command));
  return writer.Done();
}

std::string EncodeLogOut(uint32_t sequence) {
  Writer writer(ChannelType::kLogOut);
  writer.U32(sequence);
  return writer.Done();
}

std::string EncodePollResult(uint32_t sequence, int32_t result, std::string_view status) {
  // Results from -1 to 4095 pass. The status may be empty.
  if (!PollResultInRange(result) || !Fits(status, 0, kLongestServedText, Printable))
    return std::string();
  Writer writer(ChannelType::kPollResult);
  writer.U32(sequence);
  // The signed result travels as its bit pattern: -1 goes out as 0xffffffff, and the cast in
  // DecodeFromClientMessage turns it back into -1.
  writer.U32(static_cast<uint32_t>(result));
  writer.Text(status);
  return writer.Done();
}

std::string EncodeClientLog(std::string_view text) {
  // Printable refuses control characters, line breaks among them, so one message cannot spread
  // over several lines of the log.
  if (!Fits(text, 1, kLongestClientLogText, Printable)) return std::string();
  Writer writer(ChannelType::kClientLog);
  writer.Text(text);
  return writer.Done();
}

std::string EncodeLoggedOut(uint32_t sequence) {
  Writer writer(ChannelType::kLoggedOut);
  writer.U32(sequence);
  return writer.Done();
}

bool DecodeToClientMessage(const char* bytes, size_t size, ToClientMessage* message) {
  Reader body(nullptr, 0);
  if (!ReadHeader(bytes, size, &message->type, &body)) return false;
  switch (message->type) {
    case ChannelType::kClientSettings: {
      ClientSettings& s = message->settings;
      s.port = body.Text(0, kLongestServedText, Printable);
      s.user = body.Text(0, kLongestAccountText, Printable);
      s.password = body.Text(0, kLongestClientPassword, Printable);
      s.tls_mode = body.U8();
      s.fingerprint = body.Text(0, kLongestServedText, Printable);
      s.authorities_setting = body.Text(0, kLongestServedText, Printable);
      s.authorities_problem = body.Text(0, kLongestClientLogText, Printable);
      s.authorities_bytes = body.U32();
      body.Require(s.tls_mode <= 2 && s.authorities_bytes <= kLongestPemText);
      break;
    }
    case ChannelType::kAuthoritiesPart:
      message->part = body.Text(1, kLongestTlsPart, PemByte);
      break;
    case ChannelType::kPoll: {
      message->sequence = body.U32();
      // Read as a byte and checked before it becomes a char. If the body ended too early this is
      // 0, which is neither of the two letters.
      uint8_t command = body.U8();
      body.Require(command == 'Y' || command == 'Q');
      message->command = static_cast<char>(command);
      break;
    }
    case ChannelType::kLogOut:
      message->sequence = body.U32();
      break;
    default:
      return false;
  }
  return body.Whole();
}

// The receiving side of EncodePollResult, EncodeClientLog and EncodeLoggedOut. As in the other
// decoders, the fields count only when the call returns true.
bool DecodeFromClientMessage(const char* bytes, size_t size, FromClientMessage* message) {
  Reader body(nullptr, 0);
  if (!ReadHeader(bytes, size, &message->type, &body)) return false;
  switch (message->type) {
    case ChannelType::kPollResult:
      message->sequence = body.U32();
      message->result = static_cast<int32_t>(body.U32());
      // If this fails, the body is spoiled and the read of the status below gives an empty string,
      // whatever bytes were sent.
      body.Require(PollResultInRange(message->result));
      message->status = body.Text(0, kLongestServedText, Printable);
      break;
    case ChannelType::kClientLog:
      message->text = body.Text(1, kLongestClientLogText, Printable);
      break;
    case ChannelType::kLoggedOut:
      message->sequence = body.U32();
      break;
    default:
      return false;
  }
  return body.Whole();
}
