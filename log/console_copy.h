// The console's side of a log line: passed on without waiting, dropped lines
// counted, and written as the journal wants it when standard output is the journal.
#ifndef TERNOX_LOG_CONSOLE_COPY_H_
#define TERNOX_LOG_CONSOLE_COPY_H_

#include <string>
#include <string_view>

#include "base/byte_string.h"
#include "log/log_texts.h"

// The priority is taken from the text (LogPriority).
constexpr int kPriorityByText = -1;

// The priority of an event text, as its definition gives it; a notice for a text
// that is no defined one.
int LogPriority(const ByteString& text);

// `line` (stamp, text, CR LF) as the journal takes it: "<N>", no CR, only
// printable UTF-8.
std::string JournalForm(std::string_view line, int priority);

// Writes the console copy of `line`, the log line of `text`. A console that does
// not take it loses the line, and once it takes lines again one line first says
// how many it missed. Callers serialise (DaemonMutex).
void CopyToConsole(const ByteString& text, const ByteString& line,
                   int priority = kPriorityByText);

// A console message that is no log line (the loader's, at the start), passed on
// the same way, CR LF added, a warning on the journal: it never waits for the
// console.
void PassMessageToConsole(const std::string& message);

#endif  // TERNOX_LOG_CONSOLE_COPY_H_
