// What the log is told of refused logins, bounded however many there are: for each
// account one line a minute at most, with the count since the line before, and one
// such line for every name that is no account together. The first refusal after a
// quiet minute is told at once.
#ifndef TERNOX_NET_REFUSAL_LOG_H_
#define TERNOX_NET_REFUSAL_LOG_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

constexpr int64_t kRefusalLineIntervalMs = 60 * 1000;

enum class RefusalKind : uint8_t {
  kLogin = 0,        // no such account, or not its password
  kAddressFull = 1,  // the right password, from an address with all its sessions
};
constexpr uint8_t kLastRefusalKind = static_cast<uint8_t>(RefusalKind::kAddressFull);

// One line for the log.
struct RefusalLine {
  RefusalKind kind = RefusalKind::kLogin;
  std::string account;  // empty: names that are no account
  std::string address;  // of the last refusal
  uint32_t count = 0;   // refusals since the line before
};

struct RefusalRecord {
  uint32_t untold = 0;
  std::string last_address;
  int64_t told_ms = 0;
};

struct RefusalLog {
  std::map<std::pair<RefusalKind, std::string>, RefusalRecord> records;
};

// Counts one refused login of `account` (empty: no account) from `address`; a line
// that is due now is added to `due`.
void CountRefusal(RefusalLog* log, RefusalKind kind, const std::string& account,
                  const std::string& address, int64_t now, std::vector<RefusalLine>* due);
// Adds every line due by `now` to `due`, and forgets what need not be kept.
void TakeDueRefusals(RefusalLog* log, int64_t now, std::vector<RefusalLine>* due);
// When the next line falls due; -1 when none waits.
int64_t NextRefusalLineMs(const RefusalLog& log);

#endif  // TERNOX_NET_REFUSAL_LOG_H_
