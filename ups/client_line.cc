// The daemon's network line: one message to the network client and its answer per
// poll, the client's lines logged, and a client that ends started again.
#include "ups/client_line.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/tls_settings.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "net/channel.h"
#include "net/tls.h"
#include "platform/platform.h"
#include "ups/client_process.h"
#include "ups/network_line.h"
#include "ups/protocol.h"
#include "ups/ups_line.h"

namespace {

constexpr int32_t kTimedOut = -1;
// The client answers within the reply time-out; this is what the channel's two
// hops may add to it.
constexpr int64_t kChannelMarginMs = 250;
// How long a client whose channel is closed may take to end by itself.
constexpr int64_t kEndLimitMs = 1000;
// A client that ends (or cannot be started) before it has answered a poll is
// started again after a pause, doubling from the first to the longest; an answer
// ends the pauses. Polls meanwhile fail at once: none waits for the pause.
constexpr int64_t kFirstStartPauseMs = 1000;
constexpr int64_t kLongestStartPauseMs = 30 * 1000;

// All of it owned by the caller of the UPS link (DaemonMutex held).
struct Client {
  int pid = -1;
  int ended = -1;  // readable once the process has ended; -1 none
  int channel = -1;
  bool tls = false;  // started with TLS: its TLS module is loaded
  bool settings_sent = false;
  ClientSettings sent;  // what it was last sent
  bool answered = false;  // it has answered a poll
};
Client client;
ByteString line_setting;  // the PORT value the line was opened with
uint32_t sequence = 0;
std::string served_status;  // ups.status as the last "Q" read it
// What went wrong with the client is logged once, not again and again, until a
// poll works again.
std::string trouble_told;
int64_t start_pause_ms = 0;  // 0: the next poll starts a client
int64_t start_at_ms = 0;     // no client is started before

void Tell(const std::string& text) {
  if (text == trouble_told) return;
  trouble_told = text;
  LogEvent(text);
}

bool SameSettings(const ClientSettings& a, const ClientSettings& b) {
  return a.port == b.port && a.user == b.user && a.password == b.password &&
         a.tls_mode == b.tls_mode && a.fingerprint == b.fingerprint &&
         a.authorities_setting == b.authorities_setting &&
         a.authorities_problem == b.authorities_problem &&
         a.authorities_bytes == b.authorities_bytes;
}

// The settings in force, with NETWORK_CA's authorities read here: the client may
// not be able to read a file the daemon can.
ClientSettings WantedSettings(std::string* authorities) {
  ClientSettings wanted;
  wanted.port = Settings.PORT.str();
  wanted.user = Settings.NETWORK_USER.str();
  wanted.password = Settings.NETWORK_PASSWORD.str();
  TlsMode mode = TlsModeOf(Settings.NETWORK_TLS);
  wanted.tls_mode = static_cast<uint8_t>(mode);
  wanted.fingerprint = Settings.NETWORK_FINGERPRINT.str();
  wanted.authorities_setting = Settings.NETWORK_CA.str();
  authorities->clear();
  if (mode != TlsMode::kOff && !Settings.NETWORK_CA.empty()) {
    std::string problem;
    if (ReadPemFile(Settings.NETWORK_CA.str(), authorities, &problem) != 0) {
      authorities->clear();
      wanted.authorities_problem = problem.substr(0, kLongestClientLogText);
    }
  }
  wanted.authorities_bytes = static_cast<uint32_t>(authorities->size());
  return wanted;
}

// A client has ended or could not be started: the next is started at the next
// poll when this one had answered, else after the next pause. Its seconds.
int64_t PauseStarts(bool answered) {
  start_pause_ms = answered ? 0
                   : start_pause_ms == 0
                       ? kFirstStartPauseMs
                       : std::min(start_pause_ms * 2, kLongestStartPauseMs);
  start_at_ms = MonotonicMilliseconds() + start_pause_ms;
  return start_pause_ms / 1000;
}

// The client is collected (killed first when `kill`) and what it left in the
// channel let go.
int EndClient(bool kill) {
  int code = 0;
  int error = EndServerProcess(client.pid, client.ended, kill ? 0 : kEndLimitMs, &code);
  CloseChannel(client.channel);
  client = Client{};
  return error == 0 ? code : -1;
}

// The client's end, told; the poll that saw it fails.
int32_t ClientEnded() {
  int64_t pause = PauseStarts(client.answered);
  int code = EndClient(false);
  Tell(code == kClientExitNoSandbox ? NetworkClientNotSandboxedText(pause)
                                    : NetworkClientEndedText(code, pause));
  return ECONNRESET;
}

int32_t Misbehaved() {
  (void)PauseStarts(client.answered);
  (void)EndClient(true);
  Tell(kLogNetworkClientMisbehaved);
  return EPROTO;
}

bool StartClient(bool tls) {
  int daemon_end = -1, client_end = -1;
  int error = CreateChannel(&daemon_end, &client_end);
  if (error == 0) {
    error = StartServerProcess(kClientProcessWord, client_end, &client.pid, &client.ended);
    CloseChannel(client_end);  // the client's copy is the one it holds
    if (error != 0) CloseChannel(daemon_end);
  }
  if (error != 0) {
    client = Client{};
    Tell(NetworkClientNotStartedText(error, PauseStarts(false)));
    return false;
  }
  client.channel = daemon_end;
  client.tls = tls;
  return true;
}

int32_t SendToClient(const std::string& message) {
  if (message.empty()) return EINVAL;
  int error = SendChannelMessage(client.channel, message, -1, false);
  if (error == EPIPE || error == ECONNRESET) return ClientEnded();
  return error;  // EAGAIN: a client that does not read fails the poll
}

int32_t SendSettings(const ClientSettings& wanted, const std::string& authorities) {
  if (int32_t error = SendToClient(EncodeClientSettings(wanted))) return error;
  for (size_t at = 0; at < authorities.size(); at += kLongestTlsPart) {
    std::string part = EncodeAuthoritiesPart(
        std::string_view(authorities).substr(at, kLongestTlsPart));
    if (int32_t error = SendToClient(part)) return error;
  }
  client.sent = wanted;
  client.settings_sent = true;
  return 0;
}

// A running client, with the settings in force.
int32_t ReadyClient() {
  std::string authorities;
  ClientSettings wanted = WantedSettings(&authorities);
  // A client started without TLS has no TLS module, and may load none now.
  if (client.pid >= 0 && wanted.tls_mode != 0 && !client.tls) (void)EndClient(true);
  if (client.pid < 0 && MonotonicMilliseconds() < start_at_ms) return EIO;
  if (client.pid < 0 && !StartClient(wanted.tls_mode != 0)) return EIO;
  if (client.settings_sent && SameSettings(wanted, client.sent)) return 0;
  return SendSettings(wanted, authorities);
}

// Waits for the client's answer of `type` to request `number`, logging the lines
// that come before it: 0 with `*answer`, kTimedOut, or an error.
int32_t AwaitAnswer(ChannelType type, uint32_t number, FromClientMessage* answer) {
  static char buffer[kLongestChannelMessage];
  int64_t deadline = MonotonicMilliseconds() + kReplyTimeoutMs + kChannelMarginMs;
  for (;;) {
    int error = WaitForChannelMessage(client.channel, deadline - MonotonicMilliseconds());
    if (error == ETIMEDOUT) return kTimedOut;
    if (error != 0) return error;
    size_t size = 0;
    std::vector<int> handles;
    error = ReceiveChannelMessage(client.channel, buffer, sizeof buffer, false, &size,
                                  &handles);
    bool with_handles = !handles.empty();
    for (int handle : handles) DropReceivedHandle(handle);  // no message of its has one
    if (error == EAGAIN) continue;
    if (error == EMSGSIZE || with_handles) return Misbehaved();
    if (error != 0 || size == 0) return ClientEnded();
    FromClientMessage message;
    if (!DecodeFromClientMessage(buffer, size, &message)) return Misbehaved();
    if (message.type == ChannelType::kClientLog) {
      // Its lines are about its own link, which they name; any other is no line of
      // a client's.
      if (message.text.find(Settings.PORT.view()) == std::string::npos) return Misbehaved();
      LogEvent(message.text);
      continue;
    }
    // An answer to an earlier request came after its time: dropped.
    if (message.sequence < number &&
        (message.type == ChannelType::kPollResult || message.type == ChannelType::kLoggedOut))
      continue;
    if (message.type != type || message.sequence != number) return Misbehaved();
    *answer = message;
    return 0;
  }
}

int32_t ClientTransact(const ByteString& command, ByteString* reply) {
  reply->clear();
  if (!(command == "Y" || command == "Q")) return EINVAL;
  if (int32_t error = ReadyClient()) return error;
  uint32_t number = ++sequence;
  if (int32_t error = SendToClient(EncodePoll(number, command[0]))) return error;
  FromClientMessage answer;
  int32_t result = AwaitAnswer(ChannelType::kPollResult, number, &answer);
  if (result != 0) return result;
  client.answered = true;
  start_pause_ms = 0;
  if (answer.result != 0) return answer.result;
  trouble_told.clear();
  if (command == "Y") {
    // A forced shutdown is acted on in the cycle it is read, link down or not.
    bool forced = StatusAsReply(answer.status) == kForcedShutdownReply;
    *reply = forced ? ByteString(kForcedShutdownReply) : "SM";
    if (forced) served_status = answer.status;
  } else {
    served_status = answer.status;
    *reply = StatusAsReply(answer.status);
  }
  return 0;
}

void LeaveClientLine() {
  if (client.pid < 0) return;
  uint32_t number = ++sequence;
  if (SendToClient(EncodeLogOut(number)) != 0) return;
  FromClientMessage answer;
  (void)AwaitAnswer(ChannelType::kLoggedOut, number, &answer);
}

void CloseClientLine() {
  LeaveClientLine();
  if (client.pid >= 0) (void)EndClient(true);
  line_setting = ByteString();
}

}  // namespace

int32_t OpenClientLine(const ByteString& port_setting) {
  // Opening the line again keeps its client, connection and what it has logged.
  if (UpsLine == &kNetworkLine && port_setting == line_setting) return 0;
  UpsLine = &kNetworkLine;
  line_setting = port_setting;
  trouble_told.clear();
  return 0;
}

int NetworkClientProcess() { return client.pid; }

// A secondary never switches the UPS off, and has no device to open again: a lost
// connection is made anew by the next poll.
const UpsLineOperations kNetworkLine = {
    .transact = ClientTransact,
    .status_text = [](const ByteString&) { return ByteString(served_status); },
    .reports_forced_shutdown = true,
    .switch_off = [] {},
    .reopen = [] { return int32_t{0}; },
    .leave = LeaveClientLine,
    .close = CloseClientLine,
};
