// Request lines of arbitrary bytes through the word splitter and the request
// table, on one session, as a connection would send them.
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/settings_table.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "net/requests.h"

namespace {

// The password of "boss". No reply may contain it, not even the answer to a line that sent it, so
// a reply echoing it would trap.
const char kSecret[] = "fuzz-secret";

const std::vector<UserAccount>& Accounts() {
  // Static because the services are given only a pointer to the list, which must stay valid
  // through each request.
  static const std::vector<UserAccount> accounts{{"boss", kSecret, true},
                                                 {"mon", "monpass", false}};
  return accounts;
}

UpsSnapshot fuzzed_ups;
int forced = 0;

RequestServices Services() {
  return RequestServices{[] { return fuzzed_ups; },
                         &Accounts(),
                         [] { return 1u; },
                         [](std::string* reply, std::string_view name) {
                           reply->append("CLIENT ").append(name).append(" ::1\n");
                         },
                         [](const Session&) {
                           ++forced;
                           return true;
                         },
                         ServedSettingsOf(Settings)};
}

}  // namespace

int FuzzRequestLine(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  SetDefaultSettings();
  // The first byte picks the UPS state and whether anonymous reads are allowed.
  uint8_t state = size > 0 ? data[0] : 0;
  // The bits overlap, as the remainder is taken over all bits above the lowest. For 0x23 the
  // fields are true, 17 % 3 = 2, false, false and 5000, and the clear bit 64 leaves anonymous
  // reading on.
  fuzzed_ups = UpsSnapshot{(state & 1) != 0, static_cast<uint8_t>((state >> 1) % 3),
                           (state & 8) != 0, (state & 16) != 0, (state & 32) ? 5000 : -1};
  Settings.ANONYMOUS_READ = (state & 64) == 0;
  forced = 0;
  // One session serves all lines of the input, so a user name, password or login from an earlier
  // line carries over to later ones.
  Session session;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = size > 0 ? 1 : 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;

    // The words are views into this buffer, so it has to outlive the checks below; the handler
    // gets the separate, unsplit line.
    std::string words_line = line;
    std::string_view words[kMostRequestWords];
    size_t count = 0;
    (void)SplitRequestWords(words_line.data(), words_line.size(), words, &count);
    FUZZ_CHECK(count <= kMostRequestWords);
    for (size_t i = 0; i < count; ++i) {
      FUZZ_CHECK(words[i].data() >= words_line.data());
      FUZZ_CHECK(words[i].data() + words[i].size() <=
                 words_line.data() + words_line.size());
    }

    bool was_logged_in = session.logged_in;
    int forced_before = forced;
    std::string reply;
    HandleRequestLine(&session, line.data(), line.size(), Services(), &reply);
    // Every line gets an answer, a blank one too.
    FUZZ_CHECK(!reply.empty());
    FUZZ_CHECK(reply.empty() || reply.back() == '\n');
    FUZZ_CHECK(reply.find('\r') == std::string::npos);
    FUZZ_CHECK(reply.find(kSecret) == std::string::npos);
    size_t from = 0;
    while (from < reply.size()) {
      size_t lf = reply.find('\n', from);
      // The reply is known to end in LF here, so the search cannot fail and each step moves past
      // one whole line.
      FUZZ_CHECK(KnownReply(std::string_view(reply).substr(from, lf - from), "ups"));
      from = lf + 1;
    }
    // Only the right password logs in, and only a primary account forces a shutdown.
    if (session.logged_in && !was_logged_in) {
      FUZZ_CHECK((session.username == "boss" && session.password == kSecret) ||
                 (session.username == "mon" && session.password == "monpass"));
    }
    // Counted per line, so a forced shutdown is judged by the session as that same line left it.
    if (forced != forced_before) FUZZ_CHECK(session.logged_in && session.primary_role);
    if (session.close_after_reply) break;
  }
  return 0;
}
