// Console copies of log lines: never waiting for the console, counting what it
// did not take, and in the journal's form when standard output is the journal.
#include "log/console_copy.h"

#include <string_view>

#include "log/log_line.h"
#include "log/log_texts.h"
#include "platform/platform.h"

// Lines the console did not take since it last took one. Under DaemonMutex once
// the control thread exists, before that the main thread's.
static int32_t dropped_lines = 0;

int LogPriority(const ByteString& text) {
  return DefinedTextPriority(text.view()).value_or(kPriorityNotice);
}

// Length of the valid, printable UTF-8 sequence at the start of `bytes`, or 0.
static size_t PrintableSequence(std::string_view bytes) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = at(0);
  if (lead < 0x20 || lead == 0x7F) return 0;
  if (lead < 0x80) return 1;
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0 || bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  unsigned char second = at(1);
  if (lead == 0xC2 && second <= 0x9F) return 0;  // C1 controls
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xF0 && second < 0x90)) return 0;
  if ((lead == 0xED && second > 0x9F) || (lead == 0xF4 && second > 0x8F)) return 0;
  return length;
}

std::string JournalForm(std::string_view text, int priority) {
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  std::string form = "<" + std::to_string(priority) + ">";
  while (!text.empty()) {
    size_t length = PrintableSequence(text);
    if (length == 0) {
      form += '?';  // The journal would show the whole line as binary data.
      length = 1;
    } else {
      form += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return form + "\n";
}

static bool PassToConsole(const ByteString& text, std::string_view line,
                          int priority = kPriorityByText) {
  if (StreamIsJournal(kStandardOutput)) {
    if (priority == kPriorityByText) priority = LogPriority(text);
    return WriteWithoutWaiting(kStandardOutput, JournalForm(line, priority));
  }
  return WriteWithoutWaiting(kStandardOutput, line);
}

static void PassCounted(const ByteString& text, std::string_view line, int priority) {
  if (dropped_lines > 0) {
    ByteString note = ConsoleBlockedText(dropped_lines);
    if (!PassToConsole(note, LogLine(note).view())) {
      dropped_lines += 1;
      return;
    }
    dropped_lines = 0;
  }
  if (!PassToConsole(text, line, priority)) dropped_lines += 1;
}

void CopyToConsole(const ByteString& text, const ByteString& line, int priority) {
  PassCounted(text, line.view(), priority);
}

void PassMessageToConsole(const std::string& message) {
  PassCounted(ByteString(message), message + "\r\n", kPriorityWarning);
}
