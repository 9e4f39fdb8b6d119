// The network kind of UPS line: a secondary's connection to a served UPS.
#include "ups/network_line.h"

#include <cerrno>
#include <memory>
#include <string>

#include "config/served_ups.h"
#include "config/settings.h"
#include "config/tls_settings.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "net/client_protocol.h"
#include "net/client_tls.h"
#include "net/tls.h"
#include "platform/platform.h"
#include "ups/protocol.h"
#include "ups/ups_line.h"

static constexpr int32_t kTimedOut = -1;
// The server answered a request with ERR: the poll failed, but the connection
// works and its session goes on.
static constexpr int32_t kErrorReply = ENODATA;
// No reply line the protocol defines comes near this; a longer one is garbage.
static constexpr size_t kLongestReplyLine = 512;
static constexpr size_t kReceiveChunk = 512;
// Unasked-for bytes read away before a request, in chunks; more is a flood.
static constexpr int kMostStrayChunks = 8;

// All of it owned by the caller of the UPS link (DaemonMutex held).
static ByteString ServedSetting;  // the PORT value the line was opened with
static ServedUps Served;
static bool ServedReadable = false;  // false for a PORT that could not be read
static int Connection = -1;          // -1 while no connection is up
static std::unique_ptr<ClientTls> Tls;  // null while the session runs in the clear
static std::string Received;         // bytes read past the last reply line
static std::string ServedStatus;     // ups.status as the last "Q" read it
// The reason of the login refusal logged last; cleared by a login that works, so
// that a refusal is logged once and not at every poll.
static std::string RefusalLogged;
// The same for what went wrong with TLS (a certificate refused, STARTTLS refused,
// a failed handshake); cleared by a TLS session that works.
static std::string TlsProblemLogged;
// Replies of ERR other than DATA-STALE to status polls in a row: at the second the
// session no longer holds. The reason logged last for that, cleared by a status
// that reads.
static constexpr int kErrorsToEndSession = 2;
static int ErrorsInARow = 0;
static std::string SessionEndLogged;

// What the session in use was made with: a reload that changes any of it ends the
// session, so that the next poll makes one under the new settings.
struct SessionTerms {
  std::string user, password, tls, fingerprint, ca_path, ca_text;
  bool operator==(const SessionTerms&) const = default;
};
static SessionTerms MadeWith;

// The line logged for the TLS session that worked last (the certificate, and how
// it was judged); cleared by a TLS problem, so that it is logged once again after.
static std::string TlsWorksLogged;

// NETWORK_CA's authorities as handed over by the daemon, when they were.
static bool AuthoritiesHanded = false;
static std::string HandedAuthorities;
static std::string HandedProblem;

void HandNetworkAuthorities(std::string pem, std::string problem) {
  AuthoritiesHanded = true;
  HandedAuthorities = std::move(pem);
  HandedProblem = std::move(problem);
}

// NETWORK_CA's bytes: those handed over, else the file read now.
static int ReadAuthorities(std::string* pem, std::string* problem) {
  if (!AuthoritiesHanded) return ReadPemFile(Settings.NETWORK_CA.str(), pem, problem);
  *pem = HandedAuthorities;
  *problem = HandedProblem;
  return HandedProblem.empty() ? 0 : EACCES;
}

static SessionTerms TermsNow() {
  SessionTerms terms{Settings.NETWORK_USER.str(), Settings.NETWORK_PASSWORD.str(),
                     Settings.NETWORK_TLS.str(),  Settings.NETWORK_FINGERPRINT.str(),
                     Settings.NETWORK_CA.str(),   std::string()};
  std::string problem;
  if (!terms.ca_path.empty() && ReadAuthorities(&terms.ca_text, &problem) != 0)
    terms.ca_text = "unreadable: " + problem;
  return terms;
}

static int32_t AsResult(int error) { return error == ETIMEDOUT ? kTimedOut : error; }

static void CloseConnection() {
  if (Connection >= 0) CloseServerConnection(Connection);
  Connection = -1;
  Tls.reset();
  Received.clear();
}

// SendToServer and ReceiveFromServer, through TLS once it runs.
static int Send(std::string_view bytes, int64_t deadline) {
  if (Tls != nullptr) return Tls->Send(bytes, deadline);
  return SendToServer(Connection, bytes, deadline);
}

static int Receive(char* buffer, size_t capacity, int64_t deadline, size_t* count) {
  if (Tls != nullptr) return Tls->Receive(buffer, capacity, deadline, count);
  return ReceiveFromServer(Connection, buffer, capacity, deadline, count);
}

int32_t OpenNetworkLine(const ByteString& port_setting) {
  // Opening the line again keeps its connection and what it has logged.
  if (UpsLine == &kNetworkSessionLine && port_setting == ServedSetting) return 0;
  UpsLine = &kNetworkSessionLine;
  ServedSetting = port_setting;
  CloseConnection();
  RefusalLogged.clear();
  TlsProblemLogged.clear();
  TlsWorksLogged.clear();
  ServedReadable = ParseServedUps(port_setting, &Served);
  return 0;
}

// The next reply line, CR LF or LF taken off.
static int32_t ReadReplyLine(int64_t deadline, std::string* line) {
  for (;;) {
    size_t end = Received.find('\n');
    if (end != std::string::npos) {
      if (end > kLongestReplyLine) return EMSGSIZE;
      *line = Received.substr(0, end);
      Received.erase(0, end + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return 0;
    }
    if (Received.size() > kLongestReplyLine) return EMSGSIZE;
    char chunk[kReceiveChunk];
    size_t count = 0;
    int error = Receive(chunk, sizeof chunk, deadline, &count);
    if (error != 0) return AsResult(error);
    if (count == 0) return ECONNRESET;  // The server closed the connection.
    Received.append(chunk, count);
  }
}

static int32_t Ask(const std::string& request, int64_t deadline, std::string* line) {
  int error = Send(request + "\n", deadline);
  if (error != 0) return AsResult(error);
  return ReadReplyLine(deadline, line);
}

// What RefusalLogged holds once a refusal for want of TLS is logged: no error name
// of the server's looks like it.
static constexpr char kTlsRequiredRefusal[] = "(TLS required)";

static void LogRefusal(const std::string& reason) {
  if (reason == RefusalLogged) return;
  RefusalLogged = reason;
  // The reason is the server's error name; a password is never part of the line.
  bool shows_password =
      !Settings.NETWORK_PASSWORD.empty() &&
      reason.find(Settings.NETWORK_PASSWORD.view()) != std::string::npos;
  LogEvent(LoginRefusedText(Settings.NETWORK_USER.view(), Settings.PORT.view(),
                            shows_password ? "unknown reason" : reason));
}

// USERNAME, PASSWORD, LOGIN: each must be answered OK. An ERR is a refusal.
static int32_t LogIn(int64_t deadline) {
  const std::string requests[] = {
      "USERNAME " + RequestWord(Settings.NETWORK_USER.view()),
      "PASSWORD " + RequestWord(Settings.NETWORK_PASSWORD.view()),
      "LOGIN " + Served.name,
  };
  for (const std::string& request : requests) {
    std::string line, reason;
    int32_t result = Ask(request, deadline, &line);
    if (result != 0) return result;
    if (IsErrorReply(line, &reason)) {
      // USERNAME itself is refused only by a server that requires TLS first: no
      // password was sent, and none was wrong.
      if (Tls == nullptr && reason == "ACCESS-DENIED" && &request == &requests[0]) {
        if (RefusalLogged != kTlsRequiredRefusal) {
          RefusalLogged = kTlsRequiredRefusal;
          LogEvent(TlsRequiredByServerText(Settings.NETWORK_USER.view(),
                                           Settings.PORT.view()));
        }
        return EACCES;
      }
      LogRefusal(reason);
      return EACCES;
    }
    if (!IsOkReply(line)) return EPROTO;
  }
  RefusalLogged.clear();
  return 0;
}

static void LogTlsProblem(const std::string& text) {
  TlsWorksLogged.clear();
  if (text == TlsProblemLogged) return;
  TlsProblemLogged = text;
  LogEvent(text);
}

static void LogTlsWorks(const std::string& text) {
  if (text == TlsWorksLogged) return;
  TlsWorksLogged = text;
  LogEvent(text);
}

// A problem of TLS that makes the poll fail: logged once, and EACCES.
static int32_t RefuseTls(const std::string& text) {
  LogTlsProblem(text);
  return EACCES;
}

// The server's certificate against NETWORK_FINGERPRINT and NETWORK_CA.
static int32_t JudgeCertificate(TlsMode mode) {
  Fingerprint seen{};
  std::string seen_text = Tls->PeerFingerprint(&seen) ? FingerprintText(seen) : "none";
  Fingerprint pinned{};
  bool pin = ParseFingerprint(Settings.NETWORK_FINGERPRINT.view(), &pinned);
  if (!Settings.NETWORK_FINGERPRINT.empty() && (!pin || seen != pinned)) {
    return RefuseTls(
        CertificateRefusedText(Settings.PORT.view(), "not NETWORK_FINGERPRINT", seen_text));
  }
  std::string reason;
  if (!Settings.NETWORK_CA.empty() && !Tls->PeerVerified(&reason)) {
    return RefuseTls(CertificateRefusedText(Settings.PORT.view(),
                                            "not signed for " + Served.host +
                                                " by NETWORK_CA: " + reason,
                                            seen_text));
  }
  if (mode == TlsMode::kRequired && !pin && Settings.NETWORK_CA.empty()) {
    return RefuseTls(CertificateRefusedText(
        Settings.PORT.view(), "NETWORK_TLS = required, but neither NETWORK_FINGERPRINT nor "
                              "NETWORK_CA is set", seen_text));
  }
  TlsProblemLogged.clear();
  std::string by = pin && !Settings.NETWORK_CA.empty() ? "NETWORK_FINGERPRINT, NETWORK_CA"
                   : pin                                ? "NETWORK_FINGERPRINT"
                                                        : "NETWORK_CA";
  LogTlsWorks(pin || !Settings.NETWORK_CA.empty()
                  ? TlsVerifiedText(Settings.PORT.view(), by, seen_text)
                  : TlsNotVerifiedText(Settings.PORT.view(), seen_text));
  return 0;
}

// STARTTLS, the handshake and the judgement of the certificate. With TLS on, a
// server that does not offer it is used in the clear; with TLS required that is a
// failed poll, before any password is sent.
static int32_t StartTls(TlsMode mode, int64_t deadline) {
  std::string authorities, problem;
  if (!Settings.NETWORK_CA.empty() && ReadAuthorities(&authorities, &problem) != 0) {
    return RefuseTls(TlsFailedText(Settings.PORT.view(), "NETWORK_CA " + problem));
  }
  std::unique_ptr<TlsContext> context = TlsContext::ForClient(authorities, &problem);
  if (context == nullptr) return RefuseTls(TlsFailedText(Settings.PORT.view(), problem));
  std::string line, reason;
  int32_t result = Ask("STARTTLS", deadline, &line);
  if (result != 0) return result;
  if (IsErrorReply(line, &reason)) {
    if (mode == TlsMode::kOn) return 0;
    return RefuseTls(StartTlsRefusedText(Settings.PORT.view(), reason));
  }
  if (line != "OK STARTTLS") return EPROTO;
  // Nothing may have come behind the grant: the handshake is all that follows.
  if (!Received.empty()) return EPROTO;
  Tls = std::make_unique<ClientTls>();
  result = AsResult(Tls->Handshake(context.get(), Connection, Served.host, deadline,
                                   &problem));
  if (result == EPROTO) return RefuseTls(TlsFailedText(Settings.PORT.view(), problem));
  if (result != 0) return result;
  return JudgeCertificate(mode);
}

static int32_t Connect(int64_t deadline) {
  MadeWith = TermsNow();
  ErrorsInARow = 0;
  int32_t result =
      AsResult(ConnectToServer(Served.host, Served.port, deadline, &Connection));
  if (result != 0) {
    Connection = -1;
    return result;
  }
  TlsMode mode = TlsModeOf(Settings.NETWORK_TLS);
  if (mode != TlsMode::kOff) result = StartTls(mode, deadline);
  if (result == 0 && !Settings.NETWORK_USER.empty()) result = LogIn(deadline);
  return result;
}

// Reads away what the server sent unasked; false when it closed the connection
// meanwhile (an idle connection may be closed by the server) or floods it.
static bool ConnectionStillUsable() {
  Received.clear();
  for (int chunk = 0; chunk < kMostStrayChunks; ++chunk) {
    char bytes[kReceiveChunk];
    size_t count = 0;
    int error = Receive(bytes, sizeof bytes, 0, &count);
    if (error == ETIMEDOUT) return true;  // Nothing waiting: as it should be.
    if (error != 0 || count == 0) return false;
  }
  return false;
}

// An ERR to a status poll. DATA-STALE keeps the session: a primary that has lost
// its UPS must still count this machine as logged in, as it waits for its
// secondaries before its own shutdown, which may come without its UPS. Any other
// twice in a row (ACCESS-DENIED, UNKNOWN-UPS, ...) means the session no longer
// holds: it is closed, its reason logged once, and the next poll makes it anew.
static int32_t TakeErrorReply(const std::string& reason) {
  if (reason == "DATA-STALE") {
    ErrorsInARow = 0;
    return kErrorReply;
  }
  if (++ErrorsInARow < kErrorsToEndSession) return kErrorReply;
  if (reason != SessionEndLogged) {
    SessionEndLogged = reason;
    bool shows_password = !Settings.NETWORK_PASSWORD.empty() &&
                          reason.find(Settings.NETWORK_PASSWORD.view()) != std::string::npos;
    LogEvent(SessionEndedText(Settings.PORT.view(), shows_password ? "unknown reason" : reason));
  }
  return ECONNABORTED;
}

static int32_t ReadStatus(int64_t deadline, std::string* status) {
  std::string line, reason;
  int32_t result = Ask("GET VAR " + Served.name + " ups.status", deadline, &line);
  if (result != 0) return result;
  if (IsErrorReply(line, &reason)) return TakeErrorReply(reason);
  if (!ReadVariableReply(line, Served.name, "ups.status", status)) return EPROTO;
  ErrorsInARow = 0;
  SessionEndLogged.clear();
  return 0;
}

ByteString StatusAsReply(const std::string& status) {
  if (HasStatusWord(status, "FSD")) return kForcedShutdownReply;
  if (HasStatusWord(status, "OB")) {
    return HasStatusWord(status, "LB") ? kReplyBatteryLow : kReplyOnBattery;
  }
  if (HasStatusWord(status, "OL")) {
    return HasStatusWord(status, "BOOST") ? kReplyBoost : kReplyOnLine;
  }
  return ByteString();
}

int32_t NetworkTransact(const ByteString& command, ByteString* reply) {
  reply->clear();
  if (!(command == "Y" || command == "Q")) return EINVAL;
  if (!ServedReadable) return EINVAL;
  int64_t deadline = MonotonicMilliseconds() + kReplyTimeoutMs;
  if (Connection >= 0 && !ConnectionStillUsable()) CloseConnection();
  int32_t result = Connection >= 0 ? 0 : Connect(deadline);
  std::string status;
  if (result == 0) result = ReadStatus(deadline, &status);
  if (result != 0) {
    // An ERR the session survives keeps the connection; anything else closes it.
    if (result != kErrorReply) CloseConnection();
    return result;
  }
  if (command == "Y") {
    // A forced shutdown is acted on in the cycle it is read, link down or not.
    *reply = HasStatusWord(status, "FSD") ? ByteString(kForcedShutdownReply) : "SM";
    if (!(*reply == "SM")) ServedStatus = status;
  } else {
    ServedStatus = status;
    *reply = StatusAsReply(status);
  }
  return 0;
}

ByteString LastServedStatus() { return ByteString(ServedStatus); }

void LeaveNetworkLine() {
  if (Connection < 0) return;
  std::string line;
  // Whatever the answer, the connection closes: the server sees the session end.
  (void)Ask("LOGOUT", MonotonicMilliseconds() + kReplyTimeoutMs, &line);
  CloseConnection();
}

void LeaveServedUps() {
  std::string line;
  if (Connection >= 0 && Ask("LOGOUT", MonotonicMilliseconds() + kReplyTimeoutMs, &line) == 0) {
    CloseConnection();
    return;
  }
  CloseConnection();
  if (!ServedReadable || Settings.NETWORK_USER.empty()) return;  // no session to leave
  int64_t deadline = MonotonicMilliseconds() + kReplyTimeoutMs;
  if (Connect(deadline) == 0) (void)Ask("LOGOUT", deadline, &line);
  CloseConnection();
}

void ReviewNetworkSession() {
  if (Connection < 0 || TermsNow() == MadeWith) return;
  LeaveNetworkLine();
  RefusalLogged.clear();
  TlsProblemLogged.clear();
}

// A secondary never switches the UPS off, and has no device to open again: a lost
// connection is made anew by the next poll.
const UpsLineOperations kNetworkSessionLine = {
    .transact = NetworkTransact,
    .status_text = [](const ByteString&) { return LastServedStatus(); },
    .reports_forced_shutdown = true,
    .switch_off = [] {},
    .reopen = [] { return int32_t{0}; },
    .leave = LeaveServedUps,
    .close = LeaveNetworkLine,
};
