// Refused logins counted per account, told at most once a minute each.
#include "net/refusal_log.h"

namespace {

// The line takes the count before it is reset, so each refusal is told in one line only.
void Tell(RefusalKind kind, const std::string& account, RefusalRecord* record,
          int64_t now, std::vector<RefusalLine>* due) {
  due->push_back(RefusalLine{kind, account, record->last_address, record->untold});
  record->untold = 0;
  record->told_ms = now;
}

}  // namespace

void CountRefusal(RefusalLog* log, RefusalKind kind, const std::string& account,
                  const std::string& address, int64_t now, std::vector<RefusalLine>* due) {
  auto [place, made] = log->records.try_emplace({kind, account});
  RefusalRecord* record = &place->second;
  record->untold += 1;
  record->last_address = address;
  // A new record is told at once with a count of 1. If three more follow within the interval, they
  // wait and are told together as 3, with the last address.
  if (made || now - record->told_ms >= kRefusalLineIntervalMs)
    Tell(kind, account, record, now, due);
}

void TakeDueRefusals(RefusalLog* log, int64_t now, std::vector<RefusalLine>* due) {
  for (auto it = log->records.begin(); it != log->records.end();) {
    RefusalRecord* record = &it->second;
    bool quiet_for_a_minute = now - record->told_ms >= kRefusalLineIntervalMs;
    if (quiet_for_a_minute && record->untold > 0) {
      Tell(it->first.first, it->first.second, record, now, due);
      ++it;
    } else if (quiet_for_a_minute) {
      // Erasing gives the next position, and keeps accounts that went quiet from piling up.
      it = log->records.erase(it);  // the next refusal is told at once anyway
    } else {
      ++it;
    }
  }
}

// The earliest moment at which TakeDueRefusals has a line to tell, or -1 when no refusal waits. It
// may already be past.
int64_t NextRefusalLineMs(const RefusalLog& log) {
  int64_t next = -1;
  for (const auto& [name, record] : log.records) {
    if (record.untold == 0) continue;  // nothing to tell: forgotten at the next look
    int64_t at = record.told_ms + kRefusalLineIntervalMs;
    if (next < 0 || at < next) next = at;
  }
  return next;
}
