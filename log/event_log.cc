// Log lines: to the log file, then to the console.
#include "log/event_log.h"

#include "config/settings.h"
#include "log/console_copy.h"
#include "log/log_file.h"
#include "platform/platform.h"

// Set once, before any line is logged; read by every logging thread after.
static void (*PassedOn)(const ByteString& text) = nullptr;

void PassLogEventsOn(void (*pass_on)(const ByteString& text)) { PassedOn = pass_on; }

static void StoreAndCopy(const ByteString& text, const ByteString& line,
                         int journal_priority) {
  // The file first: a console that takes nothing must not cost the file its line.
  // An empty LOG_NAME means no log file.
  if (!Settings.LOG_NAME.empty()) {
    char path[ByteString::kCapacity + 1];  // no heap: a line costs no allocation
    Settings.LOG_NAME.CopyCString(path);
    StoreLogLine(path, line.view());
  }
  if (!Settings.QUIET) CopyToConsole(text, line, journal_priority);
}

void LogEventWithPriority(ByteString text, int journal_priority) {
  if (PassedOn != nullptr) return PassedOn(text);
  StoreAndCopy(text, LogLine(text), journal_priority);
}

void LogEvent(ByteString text) { LogEventWithPriority(text, kPriorityByText); }

void LogEventAt(ByteString text, const LocalDateTime& when) {
  if (PassedOn != nullptr) return PassedOn(text);
  StoreAndCopy(text, LogLineAt(text, when), kPriorityByText);
}
