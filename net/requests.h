// The server's requests: splitting a request line into words, and the table that
// maps each command to its handler, its argument count and the right it needs.
#ifndef TERNOX_NET_REQUESTS_H_
#define TERNOX_NET_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "config/tls_settings.h"
#include "config/settings.h"
#include "net/snapshot.h"
#include "net/users_file.h"

// kNoRoom: the right password, but the address holds all the sessions it may.
enum class LoginResult : uint8_t { kNone, kRefused, kAccepted, kNoRoom };

// The protocol state of one connection.
struct Session {
  // The flags first: the server reads them at every request, the strings seldom.
  bool username_set = false;
  bool password_set = false;
  bool logged_in = false;
  bool primary_role = false;     // the logged-in account has the primary role
  bool claimed_primary = false;  // sent PRIMARY (or MASTER): the primary's own side
  bool close_after_reply = false;
  bool tls = false;        // the connection runs TLS
  bool start_tls = false;  // STARTTLS was granted: TLS begins after this reply
  // What the last request's LOGIN (or ATTACH), or the USERNAME and PASSWORD it was
  // judged by, came to; the server takes it.
  LoginResult last_login = LoginResult::kNone;
  std::string peer;  // numeric address of the client
  std::string username;
  std::string password;
};

// The settings the server serves by, copied when it starts and at a reload: the
// server process never reads the settings record, which a reload rewrites under
// DaemonMutex.
struct ServedSettings {
  std::string ups_name;
  std::string port;
  bool anonymous_read = true;
  TlsMode tls = TlsMode::kOff;
};
// A copy of the values of `settings` the requests use.
ServedSettings ServedSettingsOf(const SettingsRecord& settings);

// What a request may look at and ask for beyond its own session.
struct RequestServices {
  UpsSnapshot (*snapshot)();
  const std::vector<UserAccount>* accounts;
  uint32_t (*count_logins)();
  // Appends one "CLIENT NAME ADDRESS" line per logged-in session.
  void (*list_clients)(std::string* reply, std::string_view ups_name);
  // Hands a forced shutdown on, as a -down request; false when that failed.
  bool (*force_shutdown)(const Session& asker);
  ServedSettings settings;
  bool tls_offered = false;  // TLS is on and its certificate and key are loaded
  // Whether the session's address may hold one more logged-in session; null: it may.
  bool (*room_for_session)(const Session& session) = nullptr;
};

// The reply to VER.
inline constexpr char kServerVersion[] = "Ternox " TERNOX_VERSION " UPS network server";

constexpr size_t kLongestRequestLine = 1024;
constexpr size_t kMostRequestWords = 8;

enum SplitResult { kWordsOk, kBadQuoting, kTooManyWords };

// Splits `line` (no line end) into blank-separated words in place: a word may be
// double-quoted, with \" and \\ inside the quotes. Quoted words are unescaped in the
// buffer itself, so `words` point into `line`. Holds at most kMostRequestWords.
SplitResult SplitRequestWords(char* line, size_t length, std::string_view* words,
                              size_t* count);

// Carries out one request line (no line end) and appends its reply lines, each
// ending in LF, to `reply`.
void HandleRequestLine(Session* session, char* line, size_t length,
                       const RequestServices& services, std::string* reply);

// True when the request line (no line end) judges a password: a LOGIN or ATTACH
// request, whatever its arguments, or a request that the session's USERNAME and
// PASSWORD must allow (a read without ANONYMOUS_READ, INSTCMD, SET). A wrong
// password refused there counts as a refused login, and waits as one. The line is
// not changed.
bool JudgesPassword(const Session& session, const ServedSettings& settings,
                    const char* line, size_t length);

// `text` in double quotes, with " and \ escaped.
std::string QuotedValue(std::string_view text);

#endif  // TERNOX_NET_REQUESTS_H_
