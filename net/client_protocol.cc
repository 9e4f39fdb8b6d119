// Building request words and reading reply lines of the UPS management protocol.
#include "net/client_protocol.h"

// Builds single request words and picks reply lines apart, with string functions that share no
// state. RequestWord adds the quotes and backslashes that ReadVariableReply takes off again on the
// way in, so both sides of the quoting rule sit here. Reply lines are expected without their line
// end, since "OK" is compared whole. A reader that returns false leaves the caller's output string
// as it was.
static constexpr size_t kLongestReason = 40;

static bool NeedsQuotes(std::string_view word) {
  // Without quotes an empty word would vanish among the blanks of the line and the words after it
  // would move up.
  if (word.empty()) return true;
  for (char c : word) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\\') return true;
  }
  return false;
}

std::string RequestWord(std::string_view word) {
  if (!NeedsQuotes(word)) return std::string(word);
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The blank belongs to the test: a line such as "OKAY" is no success.
bool IsOkReply(std::string_view line) { return line == "OK" || line.starts_with("OK "); }

bool IsErrorReply(std::string_view line, std::string* reason) {
  if (line != "ERR" && !line.starts_with("ERR ")) return false;
  reason->clear();
  std::string_view rest = line.substr(3);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  for (char c : rest) {
    bool word_character = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-';
    // The name ends at the first other character, so "ERR ACCESS-DENIED now" gives
    // "ACCESS-DENIED".
    if (!word_character || reason->size() == kLongestReason) break;
    *reason += c;
  }
  if (reason->empty()) *reason = "unknown reason";
  return true;
}

static bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes the next blank-separated word off the front of `*rest`.
static std::string_view NextWord(std::string_view* rest) {
  while (!rest->empty() && rest->front() == ' ') rest->remove_prefix(1);
  size_t end = rest->find(' ');
  std::string_view word = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end);
  return word;
}

bool ReadVariableReply(std::string_view line, std::string_view ups,
                       std::string_view variable, std::string* value) {
  if (!line.starts_with("VAR ")) return false;
  std::string_view rest = line.substr(4);
  if (!SameIgnoringCase(NextWord(&rest), ups)) return false;
  if (!SameIgnoringCase(NextWord(&rest), variable)) return false;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Two characters are the least: `""` is an empty value and is accepted.
  if (rest.size() < 2 || rest.front() != '"') return false;
  std::string text;
  for (size_t i = 1; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') {
      if (i + 1 != rest.size()) return false;  // Nothing may follow the value.
      *value = text;
      return true;
    }
    if (c == '\\') {
      // A backslash at the very end escapes nothing, so the line is refused.
      if (++i == rest.size()) return false;
      c = rest[i];
    }
    text += c;
  }
  return false;  // No closing quote.
}

bool HasStatusWord(std::string_view status, std::string_view word) {
  std::string_view rest = status;
  for (;;) {
    std::string_view next = NextWord(&rest);
    if (next.empty()) return false;
    // Words are compared whole and with case; an empty `word` is never found.
    if (next == word) return true;
  }
}
