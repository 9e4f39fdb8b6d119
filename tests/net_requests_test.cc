// The server's request words, request table, users file, LISTEN setting and idle
// limit.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/listen_address.h"
#include "config/settings.h"
#include "config/settings_table.h"
#include "gtest/gtest.h"
#include "net/requests.h"
#include "net/server.h"
#include "net/users_file.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

using Texts = std::vector<std::string>;

// The table covers plain words, quoted words with escapes, quoting errors and the limit on the
// number of words. A quote opens a word only at its start and must be followed by a blank or the
// end, so mid"quote and "glued"tail are refused, while a backslash outside quotes is an ordinary
// character.
TEST(RequestWordsTest, SplitsQuotesAndRefusesBadQuoting) {
  static const struct {
    const char* line;
    SplitResult result;
    Texts words;
  } kCases[] = {
      {"", kWordsOk, {}},
      {"   \t ", kWordsOk, {}},
      {"GET VAR ups ups.status", kWordsOk, {"GET", "VAR", "ups", "ups.status"}},
      {"  LIST\tUPS  ", kWordsOk, {"LIST", "UPS"}},
      {"PASSWORD \"two words\"", kWordsOk, {"PASSWORD", "two words"}},
      {"PASSWORD \"a\\\"b\\\\c\"", kWordsOk, {"PASSWORD", "a\"b\\c"}},
      {"PASSWORD \"\"", kWordsOk, {"PASSWORD", ""}},
      {"USERNAME back\\slash", kWordsOk, {"USERNAME", "back\\slash"}},
      {"PASSWORD \"open", kBadQuoting, {}},
      {"PASSWORD \"end\\\"", kBadQuoting, {}},
      {"PASSWORD \"bad\\n\"", kBadQuoting, {}},
      {"PASSWORD \"glued\"tail", kBadQuoting, {}},
      {"PASSWORD mid\"quote", kBadQuoting, {}},
      {"a b c d e f g h", kWordsOk, {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"a b c d e f g h i", kTooManyWords, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // The splitter takes a writable buffer and hands back views, so it gets a copy of the literal
    // that stays alive until the words are compared.
    std::string line = c.line;
    // Eight words still fit and the ninth gives kTooManyWords, so a request with too many words is
    // refused as a whole rather than cut short.
    std::string_view words[kMostRequestWords];
    size_t count = 0;
    ASSERT_EQ(SplitRequestWords(line.data(), line.size(), words, &count), c.result);
    // After a refusal the words and their count are left unchecked, so callers should not rely on
    // them.
    if (c.result != kWordsOk) continue;
    EXPECT_EQ(Texts(words, words + count), c.words);
  }
}

// Runs request lines through HandleRequestLine without a socket. Services() supplies the UPS
// state, accounts and callbacks from the static fields, a test changes those fields or the global
// Settings between requests, and Ask() turns the reply text into lines to compare.
class RequestTest : public testing::Test {
 protected:
  // The accounts, snapshot, counter and Settings outlive a single test, so they are all set again
  // here; otherwise a test that switches off ANONYMOUS_READ or forces a shutdown would change the
  // outcome of the next one.
  void SetUp() override {
    SetDefaultSettings();
    // The port name holds a space and quotes so that replies show the escaping of values: it must
    // come back as "/dev/ttyUPS \"1\"" with a backslash before each inner quote.
    Settings.PORT = "/dev/ttyUPS \"1\"";
    // The third member is the primary role: boss may force a shutdown, mon may not.
    accounts_ = {{"boss", "bosspass", true}, {"mon", "monpass", false}};
    // The UPS answers, is on line power (state 0), has no low battery, is not shutting down and
    // has no delay running (-1).
    ups_ = UpsSnapshot{true, 0, false, false, -1};
    forced_ = 0;
  }
  // Built anew for each request, so a change to Settings or ups_ made between two requests shows
  // in the second. The session count is a fixed 2, whatever sessions a test has logged in.
  RequestServices Services() {
    return RequestServices{[] { return ups_; },
                           &accounts_,
                           [] { return 2u; },
                           [](std::string* reply, std::string_view name) {
                             // Adds one client line for the UPS name given, so LIST CLIENT has
                             // exactly one entry between its BEGIN and END.
                             reply->append("CLIENT ").append(name).append(" 127.0.0.1\n");
                           },
                           [](const Session&) {
                             // Stands in for the forced shutdown: it counts the call and reports
                             // success. Tests read forced_ to tell a request that was carried out
                             // from one that was merely answered.
                             ++forced_;
                             return true;
                           },
                           ServedSettingsOf(Settings)};
  }
  // The reply lines to `line` on `session`.
  Texts Ask(Session* session, const std::string& line) {
    // The handler gets a writable buffer, so it works on a copy and the caller's line stays as it
    // was. The text is passed without a line end.
    std::string text = line;
    std::string reply;
    HandleRequestLine(session, text.data(), text.size(), Services(), &reply);
    Texts lines;
    size_t start = 0;
    while (start < reply.size()) {
      size_t lf = reply.find('\n', start);
      // A reply must end in a line feed. Without the break below, npos + 1 would wrap to 0 and the
      // loop would start over on the same text without end.
      EXPECT_NE(lf, std::string::npos) << "reply without its line end";
      if (lf == std::string::npos) break;
      lines.push_back(reply.substr(start, lf - start));
      start = lf + 1;
    }
    return lines;
  }
  // Gives the reply if it is a single line, else its line count as text. A mismatch then shows up
  // as an ordinary string difference, and a table can expect "(2 lines)" for a list with nothing
  // between BEGIN and END.
  std::string AskOne(Session* session, const std::string& line) {
    Texts lines = Ask(session, line);
    return lines.size() == 1 ? lines[0] : "(" + std::to_string(lines.size()) + " lines)";
  }
  // Sends the three requests in the order a login needs. A failed ASSERT here leaves this helper
  // but not the test that called it, so the test goes on with a session that is not logged in.
  void LogIn(Session* session, const char* user, const char* password) {
    ASSERT_EQ(AskOne(session, std::string("USERNAME ") + user), "OK");
    ASSERT_EQ(AskOne(session, std::string("PASSWORD ") + password), "OK");
    ASSERT_EQ(AskOne(session, "LOGIN ups"), "OK");
  }

  // Static because the lambdas in Services() capture nothing and could not reach members of the
  // fixture object.
  static inline std::vector<UserAccount> accounts_;
  static inline UpsSnapshot ups_;
  static inline int forced_ = 0;
};

// JudgesPassword tells beforehand whether a request will have a password checked. The answer
// depends on the command word, on what the session has given so far and on whether reads are open
// to anyone.
TEST(RequestWordsTest, RequestsThatJudgeAPasswordAreKnownWithoutChangingTheLine) {
  Session bare;
  Session with_account;
  // The flags are set directly: the function needs to know that a name and password were given,
  // not which ones.
  with_account.username_set = with_account.password_set = true;
  Session logged_in = with_account;
  logged_in.logged_in = true;
  // The two settings differ in the third member alone, whether anyone may read without an account.
  ServedSettings open{"ups", "COM2", true, TlsMode::kOff};
  ServedSettings closed{"ups", "COM2", false, TlsMode::kOff};
  static const struct {
    std::string line;
    // LOGIN and ATTACH count in any session, even with missing or surplus arguments, with no name
    // given or when already logged in. The match is on the whole first word, after quotes are
    // removed and without regard to case: "LOGIN" in quotes counts, LOGINS does not.
    bool login;    // for any session
    // Reads, SET and INSTCMD have the password checked only between giving it and logging in. VER,
    // USERNAME, a line with bad quoting and one of 1025 characters do not count even then.
    bool account;  // with USERNAME and PASSWORD given, before a login
  } kCases[] = {
      {"LOGIN ups", true, true},
      {"login ups", true, true},
      {"ATTACH ups", true, true},
      {"\"LOGIN\" \"u\\\"ps\"", true, true},
      {"LOGIN", true, true},
      {"LOGIN a b", true, true},
      {"LOGINS ups", false, false},
      {"LIST UPS", false, true},
      {"GET VAR ups ups.status", false, true},
      {"INSTCMD ups beeper.toggle", false, true},
      {"SET VAR ups ups.status OL", false, true},
      {"USERNAME LOGIN", false, false},
      {"VER", false, false},
      {"", false, false},
      {"LOGIN \"ups", false, false},
      {std::string(1025, 'L'), false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    EXPECT_EQ(JudgesPassword(bare, closed, line.data(), line.size()), c.login);
    EXPECT_EQ(JudgesPassword(logged_in, closed, line.data(), line.size()), c.login);
    EXPECT_EQ(JudgesPassword(with_account, closed, line.data(), line.size()), c.account);
    // An anonymous reader's password is judged only where a read needs none.
    bool is_read = c.line.starts_with("LIST") || c.line.starts_with("GET");
    // With reads open, GET and LIST need no password and drop out, while INSTCMD and SET still
    // count. So "GET VAR ups ups.status" is true for the closed settings and false for the open
    // ones, and "INSTCMD ups beeper.toggle" is true for both.
    EXPECT_EQ(JudgesPassword(with_account, open, line.data(), line.size()),
              c.account && !is_read);
    // The question must not alter the line, even one with escapes such as "u\"ps", so that the
    // same text can still be handled as a request afterwards.
    EXPECT_EQ(line, c.line);
  }
}

// Asks as an anonymous client while reads are open. The errors show the order of the checks:
// "LOGIN other" names the unknown UPS before the missing username is noticed, and "SET VAR ups"
// fails on its arguments before any account is asked for.
TEST_F(RequestTest, EveryCommandWithGoodAndBadArguments) {
  std::string long_word(1000, 'x');
  static const struct {
    // A std::string rather than a C string, so a line can hold a zero byte: the seven bytes of
    // GET, NUL, VAR form one unknown word instead of ending after GET.
    std::string line;
    std::string reply;
  } kCases[] = {
      {"VER", "Ternox 1.4 UPS network server"},
      {"ver", "Ternox 1.4 UPS network server"},
      {"VER extra", "ERR INVALID-ARGUMENT"},
      {"NETVER", "1.3"},
      {"PROTVER", "1.3"},
      {"NETVER 1", "ERR INVALID-ARGUMENT"},
      {"HELP",
       "Commands: HELP VER NETVER LIST GET USERNAME PASSWORD LOGIN LOGOUT PRIMARY "
       "FSD STARTTLS SET INSTCMD"},
      {"STARTTLS", "ERR FEATURE-NOT-CONFIGURED"},
      {"NOSUCH", "ERR UNKNOWN-COMMAND"},
      {"\x01\xff\x7f", "ERR UNKNOWN-COMMAND"},
      {std::string("GET\0VAR", 7), "ERR UNKNOWN-COMMAND"},
      {"\"VER", "ERR INVALID-ARGUMENT"},
      {"LIST", "ERR INVALID-ARGUMENT"},
      {"LIST NOTHING ups", "ERR INVALID-ARGUMENT"},
      {"LIST UPS extra", "ERR INVALID-ARGUMENT"},
      {"LIST VAR", "ERR INVALID-ARGUMENT"},
      {"LIST VAR ups extra", "ERR INVALID-ARGUMENT"},
      {"LIST VAR other", "ERR UNKNOWN-UPS"},
      {"LIST VAR " + long_word, "ERR UNKNOWN-UPS"},
      {"LIST VAR \"ups", "ERR INVALID-ARGUMENT"},
      {"LIST RW ups", "(2 lines)"},
      {"LIST CMD UPS", "(2 lines)"},
      {"LIST ENUM ups", "ERR INVALID-ARGUMENT"},
      {"LIST ENUM ups ups.status", "(2 lines)"},
      {"LIST RANGE ups no.such", "ERR VAR-NOT-SUPPORTED"},
      {"LIST CLIENT ups", "ERR ACCESS-DENIED"},
      {"GET", "ERR INVALID-ARGUMENT"},
      {"GET VAR ups", "ERR INVALID-ARGUMENT"},
      {"GET VAR ups ups.status extra", "ERR INVALID-ARGUMENT"},
      {"GET VAR ups ups.status", "VAR ups ups.status \"OL\""},
      {"get var UPS \"UPS.STATUS\"", "VAR ups ups.status \"OL\""},
      {"GET VAR ups no.such", "ERR VAR-NOT-SUPPORTED"},
      {"GET VAR ups " + long_word, "ERR VAR-NOT-SUPPORTED"},
      {"GET VAR other ups.status", "ERR UNKNOWN-UPS"},
      {"GET VAR ups \"ups.status", "ERR INVALID-ARGUMENT"},
      {"GET VAR ups driver.parameter.port",
       "VAR ups driver.parameter.port \"/dev/ttyUPS \\\"1\\\"\""},
      {"GET UPSDESC ups", "UPSDESC ups \"UPS watched by Ternox\""},
      {"GET DESC ups ups.status", "DESC ups ups.status \"UPS status\""},
      {"GET TYPE ups ups.timer.shutdown", "TYPE ups ups.timer.shutdown NUMBER"},
      {"GET TYPE ups ups.status", "TYPE ups ups.status STRING:64"},
      {"GET NUMLOGINS ups", "NUMLOGINS ups 2"},
      {"GET NUMATTACH ups", "NUMATTACH ups 2"},
      {"GET NUMLOGINS", "ERR INVALID-ARGUMENT"},
      {"GET CMDDESC ups x", "CMDDESC ups x \"Description unavailable\""},
      {"GET CMDDESC ups", "ERR INVALID-ARGUMENT"},
      {"GET CMDDESC other x", "ERR UNKNOWN-UPS"},
      {"GET TRACKING", "OFF"},
      {"GET TRACKING 0123-abc", "ERR FEATURE-NOT-CONFIGURED"},
      {"", "ERR UNKNOWN-COMMAND"},
      {"   \t ", "ERR UNKNOWN-COMMAND"},
      {"USERNAME", "ERR INVALID-ARGUMENT"},
      {"USERNAME a b", "ERR INVALID-ARGUMENT"},
      {"PASSWORD", "ERR INVALID-ARGUMENT"},
      {"LOGIN", "ERR INVALID-ARGUMENT"},
      {"LOGIN ups", "ERR USERNAME-REQUIRED"},
      {"LOGIN other", "ERR UNKNOWN-UPS"},
      {"PRIMARY ups", "ERR ACCESS-DENIED"},
      {"MASTER", "ERR INVALID-ARGUMENT"},
      {"FSD ups", "ERR ACCESS-DENIED"},
      {"FSD", "ERR INVALID-ARGUMENT"},
      {"SET VAR ups ups.status OB", "ERR USERNAME-REQUIRED"},
      {"SET VAR ups", "ERR INVALID-ARGUMENT"},
      {"INSTCMD ups shutdown.return", "ERR USERNAME-REQUIRED"},
      {"INSTCMD", "ERR INVALID-ARGUMENT"},
      {"LOGOUT now", "ERR INVALID-ARGUMENT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // A fresh session for each line keeps the reply independent of the lines before it.
    Session session;
    EXPECT_EQ(AskOne(&session, c.line), c.reply);
    EXPECT_FALSE(session.logged_in);
    // A LOGOUT with a surplus argument is an error like any other and leaves the connection open.
    EXPECT_FALSE(session.close_after_reply);
  }
  // "FSD ups" is in the table, so this shows that the refusal came without the shutdown being
  // started.
  EXPECT_EQ(forced_, 0);
}

// A list is framed by BEGIN and END lines that repeat the request with the server's own spelling
// of the names, and the frame is sent even when the list is empty.
TEST_F(RequestTest, ListsAreFramedAndValuesQuoted) {
  Session session;
  EXPECT_EQ(
      Ask(&session, "LIST UPS"),
      (Texts{"BEGIN LIST UPS", "UPS ups \"UPS watched by Ternox\"", "END LIST UPS"}));
  ups_.power_state = 1;
  // Half a second short of 300 s. With part seconds rounded up this reads as 300, and up to half a
  // second may pass before the request without changing the answer.
  ups_.delay_ends_ms = MonotonicMilliseconds() + 299500;
  EXPECT_EQ(Ask(&session, "LIST VAR ups"),
            (Texts{"BEGIN LIST VAR ups", "VAR ups device.type \"ups\"",
                   "VAR ups driver.name \"ternox\"",
                   "VAR ups driver.parameter.port \"/dev/ttyUPS \\\"1\\\"\"",
                   "VAR ups driver.version \"1.4\"", "VAR ups ups.status \"OB\"",
                   "VAR ups ups.timer.shutdown \"300\"", "END LIST VAR ups"}));
  // Asked for in capitals, answered as ups.status.
  EXPECT_EQ(Ask(&session, "LIST ENUM ups UPS.STATUS"),
            (Texts{"BEGIN LIST ENUM ups ups.status", "END LIST ENUM ups ups.status"}));
  // The addresses of the sessions are shown to sessions only.
  EXPECT_EQ(Ask(&session, "LIST CLIENT ups"), Texts{"ERR ACCESS-DENIED"});
  // The secondary account is enough: the list of clients asks for a login, not for the primary
  // role.
  LogIn(&session, "mon", "monpass");
  EXPECT_EQ(
      Ask(&session, "LIST CLIENT ups"),
      (Texts{"BEGIN LIST CLIENT ups", "CLIENT ups 127.0.0.1", "END LIST CLIENT ups"}));
}

// The status is put together from the snapshot: OL, OB or OL BOOST for power states 0, 1 and 2,
// then LB for a low battery, then FSD for a shutdown. State 2 with a shutdown gives "OL BOOST
// FSD"; with the link down the power state is left out.
TEST_F(RequestTest, StatusFollowsTheSnapshotAndStaleDataIsNeverServed) {
  static const struct {
    // In order: link up, power state, battery low, shutting down, end of the delay in milliseconds
    // or -1 for none.
    UpsSnapshot ups;
    const char* reply;
  } kCases[] = {
      {{true, 0, false, false, -1}, "VAR ups ups.status \"OL\""},
      {{true, 1, false, false, -1}, "VAR ups ups.status \"OB\""},
      {{true, 2, false, false, -1}, "VAR ups ups.status \"OL BOOST\""},
      {{true, 1, true, false, -1}, "VAR ups ups.status \"OB LB\""},
      {{true, 0, true, true, -1}, "VAR ups ups.status \"OB LB FSD\""},
      {{true, 2, false, true, -1}, "VAR ups ups.status \"OL BOOST FSD\""},
      {{false, 1, false, false, -1}, "ERR DATA-STALE"},
      {{false, 0, false, true, -1}, "VAR ups ups.status \"FSD\""},
  };
  for (const auto& c : kCases) {
    ups_ = c.ups;
    Session session;
    EXPECT_EQ(AskOne(&session, "GET VAR ups ups.status"), c.reply);
    // With the link down and no shutdown, even variables that cannot change, such as device.type,
    // are refused, so a client cannot mistake a lost UPS for a working one.
    if (!c.ups.link_up && !c.ups.shutting_down) {
      EXPECT_EQ(AskOne(&session, "LIST VAR ups"), "ERR DATA-STALE");
      EXPECT_EQ(AskOne(&session, "GET VAR ups device.type"), "ERR DATA-STALE");
    }
  }
}

// A shutdown without the UPS: the shutdown is all that is known for sure, so FSD is
// served and nothing else as if it were current.
TEST_F(RequestTest, AShutdownWithoutTheUpsServesOnlyItsStatus) {
  // The snapshot still holds an old "on battery" state and a delay with 60 s to go. Neither may
  // appear in a reply, as the link is down.
  ups_ = UpsSnapshot{false, 1, false, true, MonotonicMilliseconds() + 60000};
  Session session;
  EXPECT_EQ(AskOne(&session, "GET VAR ups ups.status"), "VAR ups ups.status \"FSD\"");
  for (const char* variable : {"device.type", "driver.name", "driver.parameter.port",
                               "driver.version", "ups.timer.shutdown"}) {
    EXPECT_EQ(AskOne(&session, std::string("GET VAR ups ") + variable), "ERR DATA-STALE")
        << variable;
  }
  // The list leaves out the stale variables instead of failing as a whole, so a client that reads
  // by LIST still learns of the shutdown.
  EXPECT_EQ(Ask(&session, "LIST VAR ups"),
            (Texts{"BEGIN LIST VAR ups", "VAR ups ups.status \"FSD\"", "END LIST VAR ups"}));
}

// Follows a secondary and a primary session through their commands, then goes through the ways a
// login can fail.
TEST_F(RequestTest, LoginRolesAndOncePerConnection) {
  Session secondary;
  LogIn(&secondary, "mon", "monpass");
  EXPECT_TRUE(secondary.logged_in);
  EXPECT_FALSE(secondary.primary_role);
  // Name and password can be given once per connection; trying another pair takes a new
  // connection.
  EXPECT_EQ(AskOne(&secondary, "USERNAME again"), "ERR ALREADY-SET-USERNAME");
  EXPECT_EQ(AskOne(&secondary, "PASSWORD again"), "ERR ALREADY-SET-PASSWORD");
  EXPECT_EQ(AskOne(&secondary, "LOGIN ups"), "ERR ALREADY-LOGGED-IN");
  EXPECT_EQ(AskOne(&secondary, "ATTACH ups"), "ERR ALREADY-LOGGED-IN");
  EXPECT_EQ(AskOne(&secondary, "FSD ups"), "ERR ACCESS-DENIED");
  EXPECT_EQ(AskOne(&secondary, "PRIMARY ups"), "ERR ACCESS-DENIED");
  // An account is told the exact reason: ups.status exists but cannot be set, no.such does not
  // exist.
  EXPECT_EQ(AskOne(&secondary, "SET VAR ups ups.status OB"), "ERR READONLY");
  EXPECT_EQ(AskOne(&secondary, "SET VAR ups no.such OB"), "ERR VAR-NOT-SUPPORTED");
  EXPECT_EQ(AskOne(&secondary, "INSTCMD ups load.off"), "ERR CMD-NOT-SUPPORTED");
  EXPECT_EQ(forced_, 0);

  Session primary;
  LogIn(&primary, "boss", "bosspass");
  // The UPS name is checked even for an account that may force a shutdown. The count of 1 below
  // also proves that this request did not start one.
  EXPECT_EQ(AskOne(&primary, "FSD other"), "ERR UNKNOWN-UPS");
  // MASTER and PRIMARY ask for the same role and differ in the word of the reply; asking again
  // when the role is already held is no error.
  EXPECT_EQ(AskOne(&primary, "MASTER ups"), "OK MASTER-GRANTED");
  EXPECT_EQ(AskOne(&primary, "PRIMARY ups"), "OK PRIMARY-GRANTED");
  EXPECT_TRUE(primary.claimed_primary);
  EXPECT_EQ(AskOne(&primary, "FSD ups"), "OK FSD-SET");
  EXPECT_EQ(forced_, 1);
  EXPECT_EQ(AskOne(&primary, "LOGOUT"), "OK Goodbye");
  // The connection is marked to close after the reply, so the client still gets its goodbye.
  EXPECT_TRUE(primary.close_after_reply);

  static const struct {
    const char* user;
    const char* password;
  } kRefused[] = {{"mon", "bosspass"}, {"MON", "monpass"},    {"mon", "monpas"},
                  {"mon", "monpass2"}, {"nobody", "monpass"}, {"mon", ""}};
  // Tried in turn: another account's password, a name in the wrong case, a password one character
  // short and one too long, an unknown name and an empty password. All get the same reply, which
  // does not tell whether the name exists.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    Session session;
    AskOne(&session, std::string("USERNAME ") + c.user);
    // The quotes matter for the empty password. Without them PASSWORD would have no argument and
    // be refused, and LOGIN would then report a missing password instead of a wrong one.
    AskOne(&session, std::string("PASSWORD \"") + c.password + "\"");
    EXPECT_EQ(AskOne(&session, "LOGIN ups"), "ERR ACCESS-DENIED");
    EXPECT_FALSE(session.logged_in);
    EXPECT_EQ(session.last_login, LoginResult::kRefused);
  }
  // Without the one or the other, the reply says which is missing; no password
  // was judged, so no login was refused.
  Session no_password;
  AskOne(&no_password, "USERNAME mon");
  EXPECT_EQ(AskOne(&no_password, "LOGIN ups"), "ERR PASSWORD-REQUIRED");
  EXPECT_EQ(no_password.last_login, LoginResult::kNone);
  Session no_username;
  AskOne(&no_username, "PASSWORD monpass");
  EXPECT_EQ(AskOne(&no_username, "LOGIN ups"), "ERR USERNAME-REQUIRED");
  EXPECT_EQ(no_username.last_login, LoginResult::kNone);
}

// The commands that are not served tell a right password so, never that it is
// wrong; a wrong one is refused as a login is.
TEST_F(RequestTest, CommandsNotServedAreAnsweredAsSuchForAnAccount) {
  static const struct {
    // A null user or password means that the request giving it is not sent at all, which is
    // different from sending a wrong one.
    const char* user;
    const char* password;
    const char* instcmd;
    const char* set;
    const char* set_unknown;
    // What last_login must hold after INSTCMD: a right or wrong pair is recorded even though no
    // LOGIN was sent, an incomplete pair leaves kNone.
    LoginResult judged;
  } kCases[] = {
      {"mon", "monpass", "ERR CMD-NOT-SUPPORTED", "ERR READONLY", "ERR VAR-NOT-SUPPORTED",
       LoginResult::kAccepted},
      {"boss", "bosspass", "ERR CMD-NOT-SUPPORTED", "ERR READONLY",
       "ERR VAR-NOT-SUPPORTED", LoginResult::kAccepted},
      {"mon", "wrong", "ERR ACCESS-DENIED", "ERR ACCESS-DENIED", "ERR ACCESS-DENIED",
       LoginResult::kRefused},
      {nullptr, "monpass", "ERR USERNAME-REQUIRED", "ERR USERNAME-REQUIRED",
       "ERR USERNAME-REQUIRED", LoginResult::kNone},
      {"mon", nullptr, "ERR PASSWORD-REQUIRED", "ERR PASSWORD-REQUIRED",
       "ERR PASSWORD-REQUIRED", LoginResult::kNone},
  };
  // SET and INSTCMD need an account whether or not reads are open, so the replies must be the same
  // for both settings.
  for (bool anonymous_read : {true, false}) {
    Settings.ANONYMOUS_READ = anonymous_read;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.user ? c.user : "-") + "/" + (c.password ? c.password : "-"));
      Session session;
      if (c.user) AskOne(&session, std::string("USERNAME ") + c.user);
      if (c.password) AskOne(&session, std::string("PASSWORD ") + c.password);
      EXPECT_EQ(AskOne(&session, "INSTCMD ups beeper.toggle"), c.instcmd);
      EXPECT_EQ(session.last_login, c.judged);
      session.last_login = LoginResult::kNone;
      EXPECT_EQ(AskOne(&session, "SET VAR ups ups.status OB"), c.set);
      // Only a valid account learns that the variable does not exist; the others get the same
      // error as for a known one.
      EXPECT_EQ(AskOne(&session, "SET VAR ups no.such 1"), c.set_unknown);
      EXPECT_FALSE(session.logged_in);
    }
  }
  EXPECT_EQ(forced_, 0);
}

// Without ANONYMOUS_READ, a valid USERNAME and PASSWORD read without LOGIN, and
// make no session the shutdown waits for; a wrong pair reads nothing.
TEST_F(RequestTest, AnAccountReadsWithoutLogin) {
  Settings.ANONYMOUS_READ = false;
  Session reader;
  AskOne(&reader, "USERNAME mon");
  // A name without a password opens nothing, and the refusal does not stop the session from giving
  // the password next.
  EXPECT_EQ(AskOne(&reader, "GET VAR ups ups.status"), "ERR ACCESS-DENIED");
  AskOne(&reader, "PASSWORD monpass");
  EXPECT_EQ(AskOne(&reader, "GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");
  EXPECT_EQ(reader.last_login, LoginResult::kAccepted);
  // BEGIN, six variables and END: ups.timer.shutdown is listed even while no delay is running.
  EXPECT_EQ(Ask(&reader, "LIST VAR ups").size(), 8u);
  EXPECT_EQ(AskOne(&reader, "GET NUMLOGINS ups"), "NUMLOGINS ups 2");
  // This flag is the proof that reading made no login; the 2 above is the fixture's fixed number
  // and would not change.
  EXPECT_FALSE(reader.logged_in);
  EXPECT_EQ(AskOne(&reader, "FSD ups"), "ERR ACCESS-DENIED");

  Session guesser;
  AskOne(&guesser, "USERNAME mon");
  AskOne(&guesser, "PASSWORD guess");
  EXPECT_EQ(AskOne(&guesser, "GET VAR ups ups.status"), "ERR ACCESS-DENIED");
  EXPECT_EQ(guesser.last_login, LoginResult::kRefused);
  EXPECT_EQ(AskOne(&guesser, "LIST UPS"), "ERR ACCESS-DENIED");
}

// Version queries, STARTTLS and the login requests must work before a login, since a client needs
// them to get that far; anything that tells about the UPS or its clients is refused.
TEST_F(RequestTest, WithoutAnonymousReadOnlyTheOpenCommandsWorkBeforeLogin) {
  Settings.ANONYMOUS_READ = false;
  Session session;
  for (const char* line : {"LIST UPS", "LIST VAR ups", "GET VAR ups ups.status",
                           "GET NUMLOGINS ups", "LIST CLIENT ups"}) {
    EXPECT_EQ(AskOne(&session, line), "ERR ACCESS-DENIED") << line;
  }
  EXPECT_EQ(AskOne(&session, "NETVER"), "1.3");
  EXPECT_EQ(AskOne(&session, "STARTTLS"), "ERR FEATURE-NOT-CONFIGURED");
  LogIn(&session, "mon", "monpass");
  EXPECT_EQ(AskOne(&session, "GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");
}

TEST(UsersFileTest, ReadsAccountsAndSkipsBadLines) {
  ScopedTempDir dir;
  std::string path = dir.File("TERNOX.USERS");
  WriteWholeFile(path,
                 "# name password role\n"
                 "\n"
                 "boss  s3cret\tprimary   # the NAS\r\n"
                 "mon monpass Secondary\n"
                 "broken onlytwo\n"
                 "odd pass superuser\n"
                 "last lastpass secondary");
  // A file that group or others may read is refused, so the mode is set here rather than left to
  // the umask.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::vector<std::string> problems;
  std::vector<UserAccount> accounts = ReadUsersFile(path, &problems);
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].name, "boss");
  EXPECT_EQ(accounts[0].password, "s3cret");
  EXPECT_TRUE(accounts[0].primary);
  EXPECT_FALSE(accounts[1].primary);
  EXPECT_EQ(accounts[2].name, "last");
  EXPECT_EQ(problems,
            (Texts{"Users file \"" + path + "\" line 5 cannot be read: skipped",
                   "Users file \"" + path + "\" line 6 cannot be read: skipped"}));
  // Name and password must match in full and in case: one character less or a capital letter finds
  // no account.
  EXPECT_NE(FindAccount(accounts, "boss", "s3cret"), nullptr);
  EXPECT_EQ(FindAccount(accounts, "boss", "s3cre"), nullptr);
  EXPECT_EQ(FindAccount(accounts, "Boss", "s3cret"), nullptr);

  problems.clear();
  // A missing file leaves the list empty and adds one problem that says so, so the caller can go
  // on without accounts.
  EXPECT_TRUE(ReadUsersFile(dir.File("missing"), &problems).empty());
  EXPECT_EQ(problems, Texts{"Users file \"" + dir.File("missing") +
                            "\" cannot be read: No such file or directory (error 2): "
                            "no account can log in"});
}

// Only a file that no one but root and this user can read or change is used; the
// verdict and the accounts come from one open of the file.
TEST(UsersFileTest, OnlyAFileNoOtherUserMayReadOrChangeIsUsed) {
  ScopedTempDir dir;
  std::string path = dir.File("TERNOX.USERS");
  const std::string kReadable = "\" is readable by group or others: its accounts are not used";
  const std::string kWritable =
      "\" may be written by group or others: its accounts are not used";
  // Only root can hand a file to another user, so 65534 is used when running as root; otherwise
  // the case that needs it is skipped below.
  const uid_t kOther = geteuid() == 0 ? 65534 : geteuid();
  static const struct {
    mode_t mode;
    bool other_owner;
    // A file with both faults gets one text, and writing takes precedence: 0666 is reported as
    // writable, 0640 as readable.
    const std::string* refusal;  // null: used
  } kCases[] = {
      {0600, false, nullptr},    {0400, false, nullptr},    {0640, false, &kReadable},
      {0604, false, &kReadable}, {0644, false, &kReadable}, {0622, false, &kWritable},
      {0620, false, &kWritable}, {0602, false, &kWritable}, {0666, false, &kWritable},
      {0600, true, nullptr},  // another owner: the text names the owner
  };
  for (const auto& c : kCases) {
    // The mode is printed in decimal: a failure of the 0640 case shows as 416.
    SCOPED_TRACE(std::to_string(c.mode) + (c.other_owner ? " another user's" : ""));
    if (c.other_owner && geteuid() != 0) continue;  // only root can give it away
    WriteWholeFile(path, "boss s3cret primary\n");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // The group id of -1 leaves the group as it is.
    ASSERT_EQ(chown(path.c_str(), c.other_owner ? kOther : geteuid(), -1), 0);
    std::string contents, refusal;
    bool usable = UsersFileMayBeUsed(path, &contents, &refusal);
    std::vector<std::string> problems;
    size_t accounts = ReadUsersFile(path, &problems).size();
    if (c.other_owner) {
      EXPECT_FALSE(usable);
      EXPECT_EQ(refusal, "Users file \"" + path + "\" belongs to uid " +
                             std::to_string(kOther) +
                             ", neither root nor this daemon's user: its accounts are "
                             "not used");
    } else if (c.refusal != nullptr) {
      EXPECT_FALSE(usable);
      EXPECT_EQ(refusal, "Users file \"" + path + *c.refusal);
    } else {
      EXPECT_TRUE(usable);
      EXPECT_EQ(contents, "boss s3cret primary\n");
    }
    // The daemon's reading gives the same verdict, in the same words.
    EXPECT_EQ(accounts, usable ? 1u : 0u);
    EXPECT_EQ(problems, usable ? Texts{} : Texts{refusal});
    if (!usable) {
      // A refused file must not hand over its contents, so a caller that overlooks the verdict has
      // no accounts to use.
      EXPECT_EQ(contents, "");
    }
  }
  // Anything but a regular file is refused without being read.
  std::string fifo = dir.File("fifo");
  // Opening a FIFO for reading normally waits for a writer, and there is none here: a check that
  // did so would hang this test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string contents, refusal;
  EXPECT_FALSE(UsersFileMayBeUsed(fifo, &contents, &refusal));
  EXPECT_EQ(refusal, "Users file \"" + fifo +
                         "\" is not a regular file but a FIFO: its accounts are not used");
}

// Entries are separated by blanks, commas or both, and the port is 3493 if none is given. An IPv6
// address needs brackets, as its colons could not be told from the one before a port. Host names,
// empty hosts and ports outside 1 to 65535 are reported word for word as bad.
TEST(ListenSettingTest, AddressesPortsAndBadEntries) {
  static const struct {
    const char* value;
    Texts addresses;  // HOST PORT
    Texts bad;
  } kCases[] = {
      {"", {}, {}},
      {"127.0.0.1", {"127.0.0.1 3493"}, {}},
      {"127.0.0.1:4000, [::1]:4001 [::]", {"127.0.0.1 4000", "::1 4001", ":: 3493"}, {}},
      {"0.0.0.0:3493,,  [fe80::1]", {"0.0.0.0 3493", "fe80::1 3493"}, {}},
      {"::1 host.name 1.2.3.4:0 1.2.3.4:65536 [::1 [::1]x [] :80 1.2.3.4:",
       {},
       {"::1", "host.name", "1.2.3.4:0", "1.2.3.4:65536", "[::1", "[::1]x", "[]", ":80",
        "1.2.3.4:"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    Texts bad;
    Texts addresses;
    for (const ListenAddress& address : ParseListenSetting(c.value, &bad)) {
      // Joined by a space because the host comes back without its brackets: "::1 4001" is clear
      // where "::1:4001" would not be.
      addresses.push_back(address.host + " " + std::to_string(address.port));
    }
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(bad, c.bad);
  }
}

// The environment variable can shorten the limit of 300 s but not lengthen it or switch it off. A
// whole number from 1 to 300 is taken as seconds, so "299" gives 299000 ms; 0, 301, "2x" and "1.5"
// leave the 300000 ms in force.
TEST(IdleLimitTest, OnlyOneTo300SecondsShortenIt) {
  static const struct {
    // Null stands for an unset variable, which must act the same as an empty one.
    const char* value;
    int64_t limit_ms;
  } kCases[] = {
      {nullptr, 300000}, {"", 300000},    {"1", 1000},    {"300", 300000},
      {"299", 299000},   {"0", 300000},   {"-1", 300000}, {"301", 300000},
      {"2x", 300000},    {"1.5", 300000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      unsetenv("TERNOX_NET_IDLE_SECONDS");
    } else {
      setenv("TERNOX_NET_IDLE_SECONDS", c.value, 1);
    }
    EXPECT_EQ(IdleLimitMs(), c.limit_ms);
  }
  // The environment belongs to the whole test process, so the variable is removed for the tests
  // that run after this one.
  unsetenv("TERNOX_NET_IDLE_SECONDS");
}

}  // namespace
