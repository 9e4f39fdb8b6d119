// The network server's process: its channel to the daemon, its settings as they
// come in, and the order of its start: settings, TLS, sandbox, serving.
#include "net/server_process.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "config/tls_settings.h"
#include "net/channel.h"
#include "net/server.h"
#include "net/server_inbox.h"
#include "net/snapshot.h"
#include "net/tls.h"
#include "platform/platform.h"

namespace {

constexpr int kChannel = kServerChannelHandle;

ServerInbox inbox;

// The TLS module was loaded before the sandbox: only then can a context be made.
bool tls_loaded = false;

[[noreturn]] void EndServer(int code) {
  // The listeners and connections close with the process.
  ExitProcess(code);
}

void Send(const std::string& message) {
  // Waits while the channel is full: the daemon's keeper reads it all the time. A
  // daemon that is gone ends this process at its next read of the channel.
  if (message.empty()) return;
  (void)SendChannelMessage(kChannel, message, -1, true);
}

bool ReportForcedShutdown(const Session& asker) {
  std::string message = EncodeForceShutdown(asker.username, asker.peer);
  if (message.empty() || SendChannelMessage(kChannel, message, -1, true) != 0)
    return false;
  // Shown from the reply on, before the daemon's own state says so.
  PublishShuttingDown();
  return true;
}

void ReportRefusedLogins(const RefusalLine& line) {
  Send(EncodeRefusedLogins(static_cast<uint8_t>(line.kind), line.account, line.address,
                           line.count));
}

void ReportWaitedSession(uint32_t session, bool waited, bool tls,
                         const std::string& account) {
  Send(EncodeWaitedSession(session, waited, tls, account));
}

void ReportOutOfMemory() { Send(EncodeOutOfMemory()); }

void ReportSessionChanged(bool logged_in, const std::string& account,
                          const std::string& address) {
  Send(EncodeSessionChanged(logged_in, account, address));
}

constexpr ServerReports kReports{ReportForcedShutdown, ReportRefusedLogins,
                                 ReportOutOfMemory, ReportWaitedSession,
                                 ReportSessionChanged};

void CloseListeners(std::vector<ServerListener>* listeners) {
  for (const ServerListener& listener : *listeners) CloseConnection(listener.handle);
  listeners->clear();
}

// Reads one message; true when it completed new settings. Ends the process when
// the daemon closed the channel or sent what does not read.
bool ReadChannel(bool wait, bool* none) {
  static char buffer[kLongestChannelMessage];
  size_t size = 0;
  std::vector<int> handles;
  int error = ReceiveChannelMessage(kChannel, buffer, sizeof buffer, wait, &size, &handles);
  *none = error == EAGAIN;
  if (*none) return false;
  if (error != 0 || size == 0) EndServer(error == 0 ? kServerExitAsked : kServerExitChannelBroken);
  DaemonMessage message;
  if (!DecodeDaemonMessage(buffer, size, &message)) EndServer(kServerExitChannelBroken);
  UpsSnapshot state{};
  switch (TakeDaemonMessage(&inbox, message, &handles, &state)) {
    case InboxResult::kTaken:
      return false;
    case InboxResult::kSettings:
      return true;
    case InboxResult::kState:
      TakeUpsSnapshot(state);
      return false;
    case InboxResult::kKnownLogin:
      PutKnownLogin(KnownLogin{message.address_key, message.known_account});
      return false;
    case InboxResult::kPing:
      Send(EncodePong(message.ping));
      return false;
    case InboxResult::kBroken:
      break;
  }
  EndServer(kServerExitChannelBroken);
}

void ReadAllOfChannel() {
  for (;;) {
    bool none = false;
    if (ReadChannel(false, &none)) {
      uint32_t generation = 0;
      PutServerSettings(TakeSettings(&inbox, tls_loaded, &generation));
      Send(EncodeSettingsTaken(generation));
    }
    if (none) return;
  }
}

void OnChannelReady(EventLoop*, int, void*, bool, bool) {
  try {
    ReadAllOfChannel();
  } catch (const std::bad_alloc&) {
    // A message was read and could not be taken: what this process serves by is no
    // longer what the daemon sent. The daemon starts another with all of it.
    EndServer(kServerExitOutOfMemory);
  }
}

// Everything before serving: the first settings, TLS, the sandbox.
void StartServing() {
  bool none = false;
  while (!ReadChannel(true, &none)) {
  }
  // The TLS module is loaded now or never: the sandbox lets nothing be opened.
  if (!inbox.certificate.empty()) tls_loaded = TlsAvailable(nullptr);
  uint32_t generation = 0;
  ServerSettings first = TakeSettings(&inbox, tls_loaded, &generation);
  if (OpenServer(kReports) != 0 || WatchServerHandle(kChannel, OnChannelReady) != 0) {
    CloseListeners(&first.listeners);
    EndServer(kServerExitStartFailed);
  }
  // Everything it will ever use is in hand: its listeners, channel, accounts, TLS
  // context and event loop. From here on it is the server's account, and can do
  // nothing else.
  std::string problem;
  if (EnterServerSandbox(&problem) != 0) {
    CloseListeners(&first.listeners);
    EndServer(kServerExitNoSandbox);
  }
  PutServerSettings(std::move(first));
  Send(EncodeSettingsTaken(generation));
}

}  // namespace

void RunServerProcess() {
  (void)NameThisProcess(kServerProcessName);  // a name is only for the eye
  IgnoreDaemonSignals();
  CloseDescriptorsAbove(kChannel);
  try {
    StartServing();
  } catch (const std::bad_alloc&) {
    EndServer(kServerExitOutOfMemory);
  }
  ServeClients();
}
