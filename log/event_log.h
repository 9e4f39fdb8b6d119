// The event log: time-stamped lines on the log file and the console.
#ifndef TERNOX_LOG_EVENT_LOG_H_
#define TERNOX_LOG_EVENT_LOG_H_

#include <cstdint>

#include "base/byte_string.h"
#include "log/log_line.h"

// Longest event text that still leaves room for the stamp and CR LF in 255 bytes.
constexpr size_t kLongestEventText = 233;

// Appends "DD/MM/YYYY HH:MM:SS text" CR LF to LOG_NAME (unless empty), then copies
// it to the console (unless QUIET) without waiting for it. Never fails to its
// caller. Once the control thread exists, callers hold DaemonMutex.
void LogEvent(ByteString text);
// The same, for a line whose priority on the journal its text does not tell (the
// reason that follows an error line): one of the priorities of log/console_copy.h.
void LogEventWithPriority(ByteString text, int journal_priority);
// The same for a line of what happened at `when`, earlier than it could be logged:
// it carries that time.
void LogEventAt(ByteString text, const LocalDateTime& when);

// A process that logs through another (a secondary's network client, which hands
// its lines to the daemon): from now on every text goes to `pass_on` instead of the
// file and the console. Main thread, before anything is logged.
void PassLogEventsOn(void (*pass_on)(const ByteString& text));

#endif  // TERNOX_LOG_EVENT_LOG_H_
