// The network client's process: its channel to the daemon, the settings it takes,
// and the order of its start: settings, TLS, name services, sandbox, polls.
#include "ups/client_process.h"

#include <new>
#include <string>
#include <vector>

#include "config/served_ups.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "net/channel.h"
#include "net/tls.h"
#include "platform/platform.h"
#include "ups/network_line.h"
#include "ups/ups_line.h"

namespace {

constexpr int kChannel = kServerChannelHandle;

[[noreturn]] void EndClient(int code) { ExitProcess(code); }

void Send(const std::string& message) {
  // Waits while the channel is full: the daemon reads it at every poll. A daemon
  // that is gone ends this process at its next read of the channel.
  if (message.empty()) return;
  (void)SendChannelMessage(kChannel, message, -1, true);
}

// Every line the session logs goes to the daemon, which logs it.
void PassOn(const ByteString& text) {
  std::string line = text.str();
  if (line.size() > kLongestClientLogText) line.resize(kLongestClientLogText);
  Send(EncodeClientLog(line));
}

const char* TlsWord(uint8_t mode) {
  switch (mode) {
    case 0:
      return "off";
    case 1:
      return "on";
    default:
      return "required";
  }
}

// Settings as they come in: a kClientSettings, then its authorities' parts.
ClientSettings incoming;
std::string authorities;
bool settings_open = false;  // parts are still to come

// The session is made with the settings from now on.
void Apply() {
  Settings.PORT = incoming.port;
  Settings.NETWORK_USER = incoming.user;
  Settings.NETWORK_PASSWORD = incoming.password;
  Settings.NETWORK_TLS = TlsWord(incoming.tls_mode);
  Settings.NETWORK_FINGERPRINT = incoming.fingerprint;
  Settings.NETWORK_CA = incoming.authorities_setting;
  HandNetworkAuthorities(std::move(authorities), incoming.authorities_problem);
  authorities.clear();
  settings_open = false;
  (void)OpenNetworkLine(Settings.PORT);
  ReviewNetworkSession();
}

// Takes settings and their parts; true once a whole set is in force.
bool TakeSettings(const ToClientMessage& message) {
  if (message.type == ChannelType::kClientSettings) {
    if (settings_open) EndClient(kClientExitChannelBroken);
    incoming = message.settings;
    authorities.clear();
    settings_open = true;
  } else {
    if (!settings_open ||
        authorities.size() + message.part.size() > incoming.authorities_bytes)
      EndClient(kClientExitChannelBroken);
    authorities += message.part;
  }
  if (authorities.size() < incoming.authorities_bytes) return false;
  Apply();
  return true;
}

// The next message of the daemon's, waited for. Ends the process when the daemon
// closed the channel or sent what does not read.
ToClientMessage Next() {
  static char buffer[kLongestChannelMessage];
  size_t size = 0;
  std::vector<int> handles;
  int error = ReceiveChannelMessage(kChannel, buffer, sizeof buffer, true, &size, &handles);
  bool with_handles = !handles.empty();
  for (int handle : handles) DropReceivedHandle(handle);  // none of its messages has one
  if (error != 0 || size == 0 || with_handles)
    EndClient(error == 0 && size == 0 ? kClientExitAsked : kClientExitChannelBroken);
  ToClientMessage message;
  if (!DecodeToClientMessage(buffer, size, &message)) EndClient(kClientExitChannelBroken);
  return message;
}

void Poll(const ToClientMessage& message) {
  if (settings_open) EndClient(kClientExitChannelBroken);
  ByteString reply;
  int32_t result = NetworkTransact(ByteString(std::string(1, message.command)), &reply);
  // A forced shutdown is told whatever the poll: it is acted on in the cycle it is read.
  bool forced = result == 0 && reply == kForcedShutdownReply;
  std::string status =
      (message.command == 'Q' || forced) && result == 0 ? LastServedStatus().str() : "";
  std::string answer = EncodePollResult(message.sequence, result, status);
  // A status that cannot be sent (too long to be one) is a reply that is no status.
  if (answer.empty()) answer = EncodePollResult(message.sequence, EPROTO, "");
  if (answer.empty()) answer = EncodePollResult(message.sequence, EIO, "");
  Send(answer);
}

// Everything before the first poll: settings, TLS, the name services, the sandbox.
void Start() {
  while (true) {
    ToClientMessage message = Next();
    if (message.type != ChannelType::kClientSettings &&
        message.type != ChannelType::kAuthoritiesPart)
      EndClient(kClientExitChannelBroken);
    if (TakeSettings(message)) break;
  }
  // The TLS module is loaded now or never: the sandbox lets no code be mapped. A
  // first context sets the library up (its configuration, its providers), which
  // reads files and may map code of its own.
  if (incoming.tls_mode != 0 && TlsAvailable(nullptr)) {
    std::string unused;
    (void)TlsContext::ForClient("", &unused);
  }
  ServedUps served;
  if (ParseServedUps(Settings.PORT, &served)) PrepareServerLookup(served.host);
  std::string problem;
  if (EnterClientSandbox(&problem) != 0) EndClient(kClientExitNoSandbox);
}

}  // namespace

void RunClientProcess() {
  (void)NameThisProcess(kClientProcessName);  // a name is only for the eye
  IgnoreDaemonSignals();
  CloseDescriptorsAbove(kChannel);
  PassLogEventsOn(PassOn);
  try {
    Start();
    for (;;) {
      ToClientMessage message = Next();
      switch (message.type) {
        case ChannelType::kClientSettings:
        case ChannelType::kAuthoritiesPart:
          (void)TakeSettings(message);
          break;
        case ChannelType::kPoll:
          Poll(message);
          break;
        case ChannelType::kLogOut:
          if (settings_open) EndClient(kClientExitChannelBroken);
          LeaveServedUps();
          Send(EncodeLoggedOut(message.sequence));
          break;
        default:
          EndClient(kClientExitChannelBroken);
      }
    }
  } catch (const std::bad_alloc&) {
    // The daemon starts another, and counts the polls meanwhile as failed.
    EndClient(kClientExitChannelBroken);
  }
}
