// The request table, its handlers and the variables they serve.
#include "net/requests.h"

#include <cstring>

#include "base/version.h"
#include "config/settings.h"
#include "platform/platform.h"

namespace {

constexpr char kProtocolVersion[] = "1.3";
// Kept by hand: a row added to kRequests does not show up here by itself.
constexpr char kHelpText[] =
    "Commands: HELP VER NETVER LIST GET USERNAME PASSWORD LOGIN LOGOUT PRIMARY FSD "
    "STARTTLS SET INSTCMD";
constexpr char kUpsDescription[] = "UPS watched by Ternox";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// In ASCII a small letter lies 32 above its capital; other bytes pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// ---- Variables -------------------------------------------------------------------

std::string StatusText(const UpsSnapshot& ups, const ServedSettings&) {
  if (!ups.link_up) return "FSD";  // served only while shutting down
  std::string status = ups.low_battery                 ? "OB LB"
                       : ups.power_state == kOnBattery ? "OB"
                       : ups.power_state == kBoost     ? "OL BOOST"
                                                       : "OL";
  if (ups.shutting_down) status += " FSD";
  return status;
}

std::string TimerText(const UpsSnapshot& ups, const ServedSettings&) {
  if (ups.delay_ends_ms < 0) return "-1";
  int64_t left = ups.delay_ends_ms - MonotonicMilliseconds();
  if (left < 0) left = 0;
  // Rounded up, so that 0 is told only when the time is over: 1 ms left gives 1000 / 1000 = 1, and
  // 1001 ms give 2000 / 1000 = 2.
  return std::to_string((left + 999) / 1000);
}

// One served variable. The value is a function, called for each request, so nothing in the table
// can grow old; `number` only chooses the answer of GET TYPE.
struct Variable {
  const char* name;
  const char* description;
  bool number;
  std::string (*value)(const UpsSnapshot& ups, const ServedSettings& settings);
};

const Variable kVariables[] = {
    {"device.type", "Device type", false,
     [](const UpsSnapshot&, const ServedSettings&) -> std::string { return "ups"; }},
    {"driver.name", "Driver name", false,
     [](const UpsSnapshot&, const ServedSettings&) -> std::string { return "ternox"; }},
    {"driver.parameter.port", "Port the UPS is attached to", false,
     [](const UpsSnapshot&, const ServedSettings& settings) { return settings.port; }},
    {"driver.version", "Driver version", false,
     [](const UpsSnapshot&, const ServedSettings&) -> std::string { return TERNOX_VERSION; }},
    {"ups.status", "UPS status", false, StatusText},
    {"ups.timer.shutdown", "Seconds left of the shutdown delay (-1: none)", true,
     TimerText},
};

// The case of `name` does not matter. Replies use the name in the row found, so a client that asks
// for "UPS.Status" reads "ups.status" back.
const Variable* FindVariable(std::string_view name) {
  for (const Variable& variable : kVariables) {
    if (SameWord(name, variable.name)) return &variable;
  }
  return nullptr;
}

// A client must never take an old status for a current one. While the UPS link is down nothing is served as current, but for the one thing
// known for sure during the primary's shutdown: ups.status shows FSD.
bool DataStale(const UpsSnapshot& ups, const Variable& variable) {
  return !ups.link_up && !(ups.shutting_down && variable.value == StatusText);
}

// ---- Requests --------------------------------------------------------------------

struct Request {
  // A Request owns nothing. Its words point into the line being handled, so a handler copies what
  // the session is to keep, as HandleUsername does.
  Session* session;
  const RequestServices* services;
  const std::string_view* words;
  // Already within the limits of the row when a handler runs, which is why handlers index `words`
  // without a check.
  size_t count;
  std::string* reply;
};

// Adds the line end itself, so callers pass the line without one.
void Reply(const Request& r, std::string_view line) {
  r.reply->append(line);
  r.reply->push_back('\n');
}

// True when words[index] names the served UPS; otherwise answers ERR UNKNOWN-UPS.
bool KnownUps(const Request& r, size_t index) {
  if (SameWord(r.words[index], r.services->settings.ups_name)) return true;
  Reply(r, "ERR UNKNOWN-UPS");
  return false;
}

void HandleVersion(const Request& r) { Reply(r, kServerVersion); }
void HandleNetVersion(const Request& r) { Reply(r, kProtocolVersion); }
void HandleHelp(const Request& r) { Reply(r, kHelpText); }
void HandleStartTls(const Request& r) {
  if (r.session->tls) return Reply(r, "ERR ALREADY-SSL-MODE");
  if (r.services->settings.tls == TlsMode::kOff || !r.services->tls_offered)
    return Reply(r, "ERR FEATURE-NOT-CONFIGURED");
  // Only a mark: the reply below still has to go out in plain text, because the client begins its
  // handshake after reading it.
  r.session->start_tls = true;
  Reply(r, "OK STARTTLS");
}

void HandleUsername(const Request& r) {
  // A session takes one name. No handler clears it, so a second USERNAME is refused even after a
  // failed login.
  if (r.session->username_set) return Reply(r, "ERR ALREADY-SET-USERNAME");
  r.session->username = std::string(r.words[1]);
  r.session->username_set = true;
  Reply(r, "OK");
}

// The password is not judged here: the first one gets "OK" whatever it is, and HandleLogin checks
// it together with the name.
void HandlePassword(const Request& r) {
  if (r.session->password_set) return Reply(r, "ERR ALREADY-SET-PASSWORD");
  r.session->password = std::string(r.words[1]);
  r.session->password_set = true;
  Reply(r, "OK");
}

// The account of the session's USERNAME and PASSWORD, or null. Without both, the
// reply says which is missing, as upsd's does; a pair that matches no account is
// a refused login, counted as one.
const UserAccount* SessionAccount(const Request& r) {
  if (!r.session->username_set) {
    Reply(r, "ERR USERNAME-REQUIRED");
    return nullptr;
  }
  if (!r.session->password_set) {
    Reply(r, "ERR PASSWORD-REQUIRED");
    return nullptr;
  }
  const UserAccount* account =
      FindAccount(*r.services->accounts, r.session->username, r.session->password);
  if (account == nullptr) {
    r.session->last_login = LoginResult::kRefused;
    Reply(r, "ERR ACCESS-DENIED");
  }
  return account;
}

void HandleLogin(const Request& r) {
  if (r.session->logged_in) return Reply(r, "ERR ALREADY-LOGGED-IN");
  if (!KnownUps(r, 1)) return;
  if (!r.session->username_set) return Reply(r, "ERR USERNAME-REQUIRED");
  if (!r.session->password_set) return Reply(r, "ERR PASSWORD-REQUIRED");
  const UserAccount* account =
      FindAccount(*r.services->accounts, r.session->username, r.session->password);
  if (account == nullptr) {
    r.session->last_login = LoginResult::kRefused;
    return Reply(r, "ERR ACCESS-DENIED");
  }
  if (r.services->room_for_session != nullptr && !r.services->room_for_session(*r.session)) {
    r.session->last_login = LoginResult::kNoRoom;
    return Reply(r, "ERR ACCESS-DENIED");
  }
  r.session->last_login = LoginResult::kAccepted;
  r.session->logged_in = true;
  r.session->primary_role = account->primary;
  Reply(r, "OK");
}

void HandleLogout(const Request& r) {
  // The connection is not closed here, so that the goodbye can still be sent.
  r.session->close_after_reply = true;
  Reply(r, "OK Goodbye");
}

void HandlePrimary(const Request& r) {
  if (!KnownUps(r, 1)) return;
  // Grants nothing new: the row already asks for the primary role, and this only records that the
  // client claimed it.
  r.session->claimed_primary = true;
  Reply(r, SameWord(r.words[0], "MASTER") ? "OK MASTER-GRANTED" : "OK PRIMARY-GRANTED");
}

void HandleFsd(const Request& r) {
  if (!KnownUps(r, 1)) return;
  // The row has let only primary sessions through; a false from the callback is told as a driver
  // without connection.
  if (!r.services->force_shutdown(*r.session))
    return Reply(r, "ERR DRIVER-NOT-CONNECTED");
  Reply(r, "OK FSD-SET");
}

void HandleListUps(const Request& r) {
  Reply(r, "BEGIN LIST UPS");
  // Needs no snapshot, so the UPS is listed even while its data is stale.
  Reply(r, "UPS " + r.services->settings.ups_name + " " + QuotedValue(kUpsDescription));
  Reply(r, "END LIST UPS");
}

void HandleListVariables(const Request& r) {
  if (!KnownUps(r, 2)) return;
  UpsSnapshot ups = r.services->snapshot();
  if (!ups.link_up && !ups.shutting_down) return Reply(r, "ERR DATA-STALE");
  std::string name = r.services->settings.ups_name;
  Reply(r, "BEGIN LIST VAR " + name);
  for (const Variable& variable : kVariables) {
    if (DataStale(ups, variable)) continue;
    Reply(r, "VAR " + name + " " + variable.name + " " +
                 QuotedValue(variable.value(ups, r.services->settings)));
  }
  Reply(r, "END LIST VAR " + name);
}

// LIST RW, CMD, ENUM and RANGE: nothing is writable, no command can be run.
void HandleListEmpty(const Request& r) {
  if (!KnownUps(r, 2)) return;
  static const char* const kKinds[] = {"RW", "CMD", "ENUM", "RANGE"};
  // Takes the spelling of kKinds, so "list rw" is answered with "RW". The rows lead here with
  // these four words only, so it does not stay empty.
  std::string kind;
  for (const char* candidate : kKinds) {
    if (SameWord(r.words[1], candidate)) kind = candidate;
  }
  std::string rest = kind + " " + r.services->settings.ups_name;
  // Only ENUM and RANGE have four words, as in "LIST ENUM ups ups.status"; RW and CMD end after
  // the UPS name.
  if (r.count == 4) {
    const Variable* variable = FindVariable(r.words[3]);
    if (variable == nullptr) return Reply(r, "ERR VAR-NOT-SUPPORTED");
    rest += std::string(" ") + variable->name;
  }
  Reply(r, "BEGIN LIST " + rest);
  Reply(r, "END LIST " + rest);
}

void HandleListClients(const Request& r) {
  if (!KnownUps(r, 2)) return;
  std::string name = r.services->settings.ups_name;
  Reply(r, "BEGIN LIST CLIENT " + name);
  // The callback writes straight into the reply, between the BEGIN and END lines, and so has to
  // end its own lines.
  r.services->list_clients(r.reply, name);
  Reply(r, "END LIST CLIENT " + name);
}

// GET VAR, DESC and TYPE: the variable named by the last word.
const Variable* RequestedVariable(const Request& r) {
  // Null means that the error has already been answered, so the callers just return.
  if (!KnownUps(r, 2)) return nullptr;
  const Variable* variable = FindVariable(r.words[3]);
  if (variable == nullptr) Reply(r, "ERR VAR-NOT-SUPPORTED");
  return variable;
}

void HandleGetVariable(const Request& r) {
  const Variable* variable = RequestedVariable(r);
  if (variable == nullptr) return;
  UpsSnapshot ups = r.services->snapshot();
  if (DataStale(ups, *variable)) return Reply(r, "ERR DATA-STALE");
  Reply(r, "VAR " + r.services->settings.ups_name + " " + variable->name + " " +
               QuotedValue(variable->value(ups, r.services->settings)));
}

void HandleGetDescription(const Request& r) {
  const Variable* variable = RequestedVariable(r);
  if (variable == nullptr) return;
  // The description is fixed text, so this is answered with stale data too.
  Reply(r, "DESC " + r.services->settings.ups_name + " " + variable->name + " " +
               QuotedValue(variable->description));
}

void HandleGetType(const Request& r) {
  const Variable* variable = RequestedVariable(r);
  if (variable == nullptr) return;
  Reply(r, "TYPE " + r.services->settings.ups_name + " " + variable->name +
               (variable->number ? " NUMBER" : " STRING:64"));
}

void HandleGetUpsDescription(const Request& r) {
  if (!KnownUps(r, 2)) return;
  Reply(r,
        "UPSDESC " + r.services->settings.ups_name + " " + QuotedValue(kUpsDescription));
}

void HandleGetLogins(const Request& r) {
  if (!KnownUps(r, 2)) return;
  // Both words report the same count; only the word in the answer differs.
  const char* word = SameWord(r.words[1], "NUMATTACH") ? "NUMATTACH " : "NUMLOGINS ";
  Reply(r, word + r.services->settings.ups_name + " " +
               std::to_string(r.services->count_logins()));
}

// No command can be run, so none has a description of its own.
void HandleGetCommandDescription(const Request& r) {
  if (!KnownUps(r, 2)) return;
  Reply(r, "CMDDESC " + r.services->settings.ups_name + " " + std::string(r.words[3]) + " " +
               QuotedValue("Description unavailable"));
}

// No command is ever run, so none is tracked.
void HandleGetTracking(const Request& r) {
  if (r.count == 2) return Reply(r, "OFF");
  Reply(r, "ERR FEATURE-NOT-CONFIGURED");
}

void HandleSet(const Request& r) {
  if (!KnownUps(r, 2)) return;
  // The new value, words[4], is never looked at, since either answer refuses the change.
  Reply(r,
        FindVariable(r.words[3]) == nullptr ? "ERR VAR-NOT-SUPPORTED" : "ERR READONLY");
}

void HandleInstantCommand(const Request& r) {
  if (!KnownUps(r, 1)) return;
  Reply(r, "ERR CMD-NOT-SUPPORTED");
}

enum Access : uint8_t {
  kOpen,  // anyone, logged in or not
  // Anyone while ANONYMOUS_READ is on, else a session logged in or with the
  // USERNAME and PASSWORD of an account
  kRead,
  kAccount,     // a session logged in or with the USERNAME and PASSWORD of an account
  kSession,     // a logged-in session
  kPrimaryRole  // a logged-in session of an account with the primary role
};

struct RequestRow {
  std::string_view word;  // its length known here, not counted at every request
  const char* sub;  // the second word, or null when the command has none
  uint8_t least;    // words after the command (and its second word)
  uint8_t most;
  Access access;
  // Allowed on a connection without TLS when TLS is required.
  bool before_tls;
  // Called only after every check in HandleRequestLine has passed.
  void (*handle)(const Request& r);
};

// Adding a command is one row; the right it needs sits in the same row.
const RequestRow kRequests[] = {
    {"VER", nullptr, 0, 0, kOpen, true, HandleVersion},
    {"NETVER", nullptr, 0, 0, kOpen, true, HandleNetVersion},
    {"PROTVER", nullptr, 0, 0, kOpen, true, HandleNetVersion},
    {"HELP", nullptr, 0, 0, kOpen, true, HandleHelp},
    {"STARTTLS", nullptr, 0, 0, kOpen, true, HandleStartTls},
    {"USERNAME", nullptr, 1, 1, kOpen, false, HandleUsername},
    {"PASSWORD", nullptr, 1, 1, kOpen, false, HandlePassword},
    {"LOGIN", nullptr, 1, 1, kOpen, false, HandleLogin},
    {"ATTACH", nullptr, 1, 1, kOpen, false, HandleLogin},
    {"LOGOUT", nullptr, 0, 0, kOpen, true, HandleLogout},
    {"DETACH", nullptr, 0, 0, kOpen, true, HandleLogout},
    {"PRIMARY", nullptr, 1, 1, kPrimaryRole, false, HandlePrimary},
    {"MASTER", nullptr, 1, 1, kPrimaryRole, false, HandlePrimary},
    {"FSD", nullptr, 1, 1, kPrimaryRole, false, HandleFsd},
    {"LIST", "UPS", 0, 0, kRead, false, HandleListUps},
    {"LIST", "VAR", 1, 1, kRead, false, HandleListVariables},
    {"LIST", "RW", 1, 1, kRead, false, HandleListEmpty},
    {"LIST", "CMD", 1, 1, kRead, false, HandleListEmpty},
    {"LIST", "ENUM", 2, 2, kRead, false, HandleListEmpty},
    {"LIST", "RANGE", 2, 2, kRead, false, HandleListEmpty},
    {"LIST", "CLIENT", 1, 1, kSession, false, HandleListClients},
    {"GET", "VAR", 2, 2, kRead, false, HandleGetVariable},
    {"GET", "DESC", 2, 2, kRead, false, HandleGetDescription},
    {"GET", "TYPE", 2, 2, kRead, false, HandleGetType},
    {"GET", "UPSDESC", 1, 1, kRead, false, HandleGetUpsDescription},
    {"GET", "NUMLOGINS", 1, 1, kRead, false, HandleGetLogins},
    {"GET", "NUMATTACH", 1, 1, kRead, false, HandleGetLogins},
    {"GET", "CMDDESC", 2, 2, kRead, false, HandleGetCommandDescription},
    {"GET", "TRACKING", 0, 1, kRead, false, HandleGetTracking},
    {"SET", "VAR", 3, 3, kAccount, false, HandleSet},
    {"INSTCMD", nullptr, 1, 2, kAccount, false, HandleInstantCommand},
};

// Whether the session's USERNAME and PASSWORD are judged for the row: a read
// without ANONYMOUS_READ, or a request that needs an account, before a login.
bool JudgesAccount(const RequestRow& row, const Session& session,
                   const ServedSettings& settings) {
  if (session.logged_in) return false;
  return row.access == kAccount || (row.access == kRead && !settings.anonymous_read);
}

// Whether the request may be carried out; if not, its reply is given.
bool Allowed(const RequestRow& row, const Request& r) {
  const Session& session = *r.session;
  const ServedSettings& settings = r.services->settings;
  if (settings.tls == TlsMode::kRequired && !session.tls && !row.before_tls) {
    Reply(r, "ERR ACCESS-DENIED");
    return false;
  }
  if (row.access == kPrimaryRole && !(session.logged_in && session.primary_role)) {
    Reply(r, "ERR ACCESS-DENIED");
    return false;
  }
  // The addresses of the sessions are shown to sessions only.
  if (row.access == kSession && !session.logged_in) {
    Reply(r, "ERR ACCESS-DENIED");
    return false;
  }
  if (!JudgesAccount(row, session, settings)) return true;
  // A reader without an account is refused as before any login.
  if (row.access == kRead && !(session.username_set && session.password_set)) {
    Reply(r, "ERR ACCESS-DENIED");
    return false;
  }
  if (SessionAccount(r) == nullptr) return false;
  r.session->last_login = LoginResult::kAccepted;
  return true;
}

// The row for the words, or null; `*known_command` tells whether the first word
// is a command at all.
const RequestRow* FindRow(const std::string_view* words, size_t count,
                          bool* known_command) {
  *known_command = false;
  for (const RequestRow& row : kRequests) {
    if (!SameWord(words[0], row.word)) continue;
    *known_command = true;
    // A known first word with a wrong second one goes on to the next row and ends in null with
    // `*known_command` true. So "LIST FOO" is answered as a bad argument and "FOO" as an unknown
    // command.
    if (row.sub == nullptr || (count > 1 && SameWord(words[1], row.sub))) return &row;
  }
  return nullptr;
}

}  // namespace

ServedSettings ServedSettingsOf(const SettingsRecord& settings) {
  return ServedSettings{settings.UPS_NAME.str(), settings.PORT.str(),
                        settings.ANONYMOUS_READ, TlsModeOf(settings.TLS)};
}

bool JudgesPassword(const Session& session, const ServedSettings& settings,
                    const char* line, size_t length) {
  char copy[kLongestRequestLine];
  if (length > sizeof copy) return false;
  std::memcpy(copy, line, length);
  std::string_view words[kMostRequestWords];
  size_t count = 0;
  if (SplitRequestWords(copy, length, words, &count) != kWordsOk || count == 0)
    return false;
  bool known_command = false;
  const RequestRow* row = FindRow(words, count, &known_command);
  if (row == nullptr) return false;
  if (row->handle == HandleLogin) return true;
  return session.username_set && session.password_set &&
         JudgesAccount(*row, session, settings);
}

// Always quotes, unlike a request word: `a"b` becomes `"a\"b"`, and an empty text becomes `""`.
std::string QuotedValue(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The words point into `line`, which must outlive them and is changed where a word was quoted. On
// a failure `*count` still holds the words read before it, and HandleRequestLine uses them.
SplitResult SplitRequestWords(char* line, size_t length, std::string_view* words,
                              size_t* count) {
  *count = 0;
  size_t in = 0;
  while (in < length) {
    while (in < length && IsBlank(line[in])) ++in;
    if (in == length) break;
    // Tested before a word is stored, so `words` is never written past kMostRequestWords entries.
    if (*count == kMostRequestWords) return kTooManyWords;
    size_t start = in;
    // A quoted word is written back from the place of its opening quote. In `"a b"` the read
    // starts at 1 and the write at 0, so the word fills places 0 to 2; the write never overtakes
    // the read.
    size_t out = in;
    if (line[in] == '"') {
      ++in;
      bool closed = false;
      while (in < length) {
        char c = line[in++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash may stand only before a quote or another backslash; `"a\n"` is refused.
          if (in == length || (line[in] != '"' && line[in] != '\\')) return kBadQuoting;
          c = line[in++];
        }
        line[out++] = c;
      }
      // The closing quote must end the word: `"a"b` is refused, while `""` is a valid empty word.
      if (!closed || (in < length && !IsBlank(line[in]))) return kBadQuoting;
    } else {
      while (in < length && !IsBlank(line[in])) {
        if (line[in] == '"') return kBadQuoting;
        ++in;
      }
      out = in;
    }
    words[(*count)++] = std::string_view(line + start, out - start);
  }
  return kWordsOk;
}

void HandleRequestLine(Session* session, char* line, size_t length,
                       const RequestServices& services, std::string* reply) {
  std::string_view words[kMostRequestWords];
  size_t count = 0;
  SplitResult split = SplitRequestWords(line, length, words, &count);
  Request r{session, &services, words, count, reply};
  if (split == kWordsOk && count == 0) return Reply(r, "ERR UNKNOWN-COMMAND");
  if (count == 0) return Reply(r, "ERR INVALID-ARGUMENT");
  bool known_command = false;
  const RequestRow* row = FindRow(words, count, &known_command);
  if (!known_command) return Reply(r, "ERR UNKNOWN-COMMAND");
  size_t fixed = row != nullptr && row->sub != nullptr ? 2 : 1;
  if (row == nullptr || split != kWordsOk || count < fixed + row->least ||
      count > fixed + row->most) {
    return Reply(r, "ERR INVALID-ARGUMENT");
  }
  if (!Allowed(*row, r)) return;
  row->handle(r);
}
