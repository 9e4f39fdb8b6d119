// The console's side of a log line: passed on without waiting, dropped lines
// counted, and written as the journal wants it when standard output is the journal.
#ifndef TERNOX_LOG_CONSOLE_COPY_H_
#define TERNOX_LOG_CONSOLE_COPY_H_

#include <string>

#include "base/byte_string.h"

// Syslog priorities of log lines on the journal.
enum : int { kPriorityError = 3, kPriorityWarning = 4, kPriorityNotice = 5 };
// The priority is taken from the text (LogPriority).
constexpr int kPriorityByText = -1;

// The priority of an event text: errors, warnings, notices.
int LogPriority(const ByteString& text);

// `line` (stamp, text, CR LF) as the journal takes it: "<N>", no CR, only
// printable UTF-8.
std::string JournalForm(const ByteString& line, int priority);

// Writes the console copy of `line`, the log line of `text`. A console that does
// not take it loses the line, and once it takes lines again one line first says
// how many it missed. Callers serialise (DaemonMutex).
void CopyToConsole(const ByteString& text, const ByteString& line,
                   int priority = kPriorityByText);

#endif  // TERNOX_LOG_CONSOLE_COPY_H_
