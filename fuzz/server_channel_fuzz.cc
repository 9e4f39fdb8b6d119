// The network server process's side, driven by arbitrary bytes: the daemon's
// messages through the decoder and the inbox that judges them, and request lines
// served by the settings and the UPS state those messages put in force, as a
// connection of the process would send them.
//
// The input is a sequence of items. One that begins with a byte below 0x20 is a
// message of the channel (its header says how long it is); any other runs to the
// next LF and is a request line. A message the server would end on ends the run.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "net/channel.h"
#include "net/requests.h"
#include "net/server_inbox.h"

namespace {

// What the process serves by: the last settings taken, and the last state.
ServerSettings in_force;
bool serving = false;
UpsSnapshot ups{};
int forced = 0;

UpsSnapshot Ups() { return ups; }
uint32_t OneLogin() { return 1; }
void NoClients(std::string*, std::string_view) {}
bool CountForced(const Session&) {
  ++forced;
  return true;
}

bool IsAccount(const std::vector<UserAccount>& accounts, const std::string& name,
               const std::string& password, bool primary) {
  for (const UserAccount& account : accounts) {
    if (account.name == name && account.password == password &&
        (!primary || account.primary))
      return true;
  }
  return false;
}

// The length of the message at the start of `bytes`, as its header says, within
// what is there.
size_t MessageLength(const uint8_t* bytes, size_t size) {
  if (size < kChannelHeaderBytes) return size;
  uint32_t body = 0;
  for (int i = 0; i < 4; ++i) body |= static_cast<uint32_t>(bytes[4 + i]) << (8 * i);
  return body > size - kChannelHeaderBytes ? size : kChannelHeaderBytes + body;
}

// One message of the daemon's, as the process takes it; false when the process
// would end.
bool TakeMessage(ServerInbox* inbox, const uint8_t* bytes, size_t size, int* next_handle) {
  DaemonMessage message;
  if (!DecodeDaemonMessage(reinterpret_cast<const char*>(bytes), size, &message))
    return false;
  // A listener comes with its socket; each stands for a handle of its own.
  std::vector<int> handles;
  if (message.type == ChannelType::kListener) handles.push_back((*next_handle)++);
  size_t held = inbox->listeners.size();
  UpsSnapshot state{};
  InboxResult result = TakeDaemonMessage(inbox, message, &handles, &state);
  if (result == InboxResult::kBroken) {
    // The handles are all where the process closes them as it ends.
    FUZZ_CHECK(handles.size() + inbox->listeners.size() ==
               held + (message.type == ChannelType::kListener ? 1 : 0));
    return false;
  }
  FUZZ_CHECK(handles.empty());  // taken into the inbox
  if (result == InboxResult::kKnownLogin) {
    FUZZ_CHECK(!message.address_key.empty() && !message.known_account.empty());
  }
  if (result == InboxResult::kState) {
    FUZZ_CHECK(state.power_state <= kLastPowerState && state.delay_ends_ms >= -1);
    ups = state;
  }
  if (result == InboxResult::kSettings) {
    ChannelSettings head = inbox->head;
    std::vector<ServerListener> listeners = inbox->listeners;
    uint32_t generation = 0;
    ServerSettings settings = TakeSettings(inbox, false, &generation);
    FUZZ_CHECK(generation == head.generation);
    FUZZ_CHECK(settings.accounts.size() == head.accounts);
    FUZZ_CHECK(settings.listeners.size() == head.listeners);
    // Every handle that came with these settings, each once, in its order.
    for (size_t i = 0; i < listeners.size(); ++i)
      FUZZ_CHECK(settings.listeners[i].handle == listeners[i].handle);
    FUZZ_CHECK(settings.tls == nullptr);
    FUZZ_CHECK(settings.idle_limit_ms >= kShortestIdleLimitMs &&
               settings.idle_limit_ms <= kLongestIdleLimitMs);
    FUZZ_CHECK(settings.max_connections >= kFewestMaxConnections &&
               settings.max_connections <= kMostChannelSessions);
    FUZZ_CHECK(!inbox->open && inbox->listeners.empty() && inbox->key.empty());
    in_force = std::move(settings);
    serving = true;
  }
  return true;
}

// One request line on `session`, served by what is in force.
void Serve(Session* session, std::string line, bool* logged_in_as_primary) {
  RequestServices services{Ups,        &in_force.accounts, OneLogin, NoClients,
                           CountForced, in_force.served,   false};
  bool was_logged_in = session->logged_in;
  int forced_before = forced;
  std::string reply;
  HandleRequestLine(session, line.data(), line.size(), services, &reply);
  FUZZ_CHECK(reply.empty() || reply.back() == '\n');
  size_t from = 0;
  while (from < reply.size()) {
    size_t lf = reply.find('\n', from);
    std::string_view reply_line = std::string_view(reply).substr(from, lf - from);
    FUZZ_CHECK(KnownReply(reply_line, in_force.served.ups_name));
    // No value is served while the daemon's state says that the UPS is not heard,
    // but the FSD of a shutdown that runs; no value is refused as stale while it is.
    bool heard = ups.link_up;
    bool shutdown_status = ups.shutting_down && reply_line.ends_with(" ups.status \"FSD\"");
    if (reply_line.substr(0, 4) == "VAR ") FUZZ_CHECK(heard || shutdown_status);
    if (reply_line == "ERR DATA-STALE") FUZZ_CHECK(!heard);
    from = lf + 1;
  }
  // Only an account the daemon sent logs in, only with its password; only one it
  // sent with the primary role forces a shutdown.
  if (session->logged_in && !was_logged_in) {
    FUZZ_CHECK(IsAccount(in_force.accounts, session->username, session->password, false));
    *logged_in_as_primary =
        IsAccount(in_force.accounts, session->username, session->password, true);
  }
  if (forced != forced_before) FUZZ_CHECK(session->logged_in && *logged_in_as_primary);
}

}  // namespace

int FuzzServerChannel(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  in_force = ServerSettings{};
  serving = false;
  ups = UpsSnapshot{false, 0, false, false, -1};
  forced = 0;
  ServerInbox inbox;
  Session session;
  session.peer = "127.0.0.1";
  bool logged_in_as_primary = false;
  int next_handle = 100;
  size_t at = 0;
  while (at < size) {
    if (data[at] < 0x20) {
      size_t length = MessageLength(data + at, size - at);
      if (!TakeMessage(&inbox, data + at, length, &next_handle)) return 0;
      at += length;
      continue;
    }
    const void* lf = std::memchr(data + at, '\n', size - at);
    size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data)
                               : size;
    std::string line(reinterpret_cast<const char*>(data + at), end - at);
    at = end + 1;
    // The process serves nobody before its first settings are whole.
    if (!serving || line.size() > kLongestRequestLine) continue;
    Serve(&session, std::move(line), &logged_in_as_primary);
    if (session.close_after_reply) {
      session = Session{};
      session.peer = "127.0.0.1";
    }
  }
  return 0;
}
