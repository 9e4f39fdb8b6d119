// The network kind of UPS line: a secondary's connection to a served UPS.
#include <cerrno>
#include <string>

#include "config/served_ups.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "net/client_protocol.h"
#include "platform/platform.h"
#include "ups/protocol.h"
#include "ups/ups_line.h"

UpsLineKind UpsLine = UpsLineKind::kSerialPort;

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
static std::string Received;         // bytes read past the last reply line
static std::string ServedStatus;     // ups.status as the last "Q" read it
// The reason of the login refusal logged last; cleared by a login that works, so
// that a refusal is logged once and not at every poll.
static std::string RefusalLogged;

static int32_t AsResult(int error) { return error == ETIMEDOUT ? kTimedOut : error; }

static void CloseConnection() {
  if (Connection >= 0) CloseServerConnection(Connection);
  Connection = -1;
  Received.clear();
}

int32_t OpenNetworkLine(const ByteString& port_setting) {
  // Opening the line again keeps its connection and what it has logged.
  if (UpsLine == UpsLineKind::kNetworkLine && port_setting == ServedSetting) return 0;
  UpsLine = UpsLineKind::kNetworkLine;
  ServedSetting = port_setting;
  CloseConnection();
  RefusalLogged.clear();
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
    int error = ReceiveFromServer(Connection, chunk, sizeof chunk, deadline, &count);
    if (error != 0) return AsResult(error);
    if (count == 0) return ECONNRESET;  // The server closed the connection.
    Received.append(chunk, count);
  }
}

static int32_t Ask(const std::string& request, int64_t deadline, std::string* line) {
  int error = SendToServer(Connection, request + "\n", deadline);
  if (error != 0) return AsResult(error);
  return ReadReplyLine(deadline, line);
}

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
      LogRefusal(reason);
      return EACCES;
    }
    if (!IsOkReply(line)) return EPROTO;
  }
  RefusalLogged.clear();
  return 0;
}

static int32_t Connect(int64_t deadline) {
  int32_t result =
      AsResult(ConnectToServer(Served.host, Served.port, deadline, &Connection));
  if (result != 0) {
    Connection = -1;
    return result;
  }
  if (!Settings.NETWORK_USER.empty()) result = LogIn(deadline);
  return result;
}

// Reads away what the server sent unasked; false when it closed the connection
// meanwhile (an idle connection may be closed by the server) or floods it.
static bool ConnectionStillUsable() {
  Received.clear();
  for (int chunk = 0; chunk < kMostStrayChunks; ++chunk) {
    char bytes[kReceiveChunk];
    size_t count = 0;
    int error = ReceiveFromServer(Connection, bytes, sizeof bytes, 0, &count);
    if (error == ETIMEDOUT) return true;  // Nothing waiting: as it should be.
    if (error != 0 || count == 0) return false;
  }
  return false;
}

static int32_t ReadStatus(int64_t deadline, std::string* status) {
  std::string line, reason;
  int32_t result = Ask("GET VAR " + Served.name + " ups.status", deadline, &line);
  if (result != 0) return result;
  if (IsErrorReply(line, &reason)) return kErrorReply;  // DATA-STALE, UNKNOWN-UPS, ...
  if (!ReadVariableReply(line, Served.name, "ups.status", status)) return EPROTO;
  return 0;
}

ByteString StatusAsReply(const std::string& status) {
  if (HasStatusWord(status, "FSD")) return kForcedShutdownReply;
  if (HasStatusWord(status, "OB")) return HasStatusWord(status, "LB") ? "40" : "10";
  if (HasStatusWord(status, "OL")) return HasStatusWord(status, "BOOST") ? "0C" : "08";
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
    // A server that has lost its UPS answers ERR DATA-STALE, and it must still
    // count this machine as logged in: it waits for its secondaries before its own
    // shutdown, which may come without its UPS. Only a failed connection is closed.
    if (result != kErrorReply) CloseConnection();
    return result;
  }
  if (command == "Y") {
    *reply = "SM";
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
