// The words of a configuration line: comments, the separator, blanks, case, switch
// words and numbers.
#include "config/config_words.h"

#include <string_view>

// Reads the parts of one configuration line as plain text operations on ByteString, each usable on
// its own. CutComment and SplitEntry take the line apart; SqueezeBlanks, TrimBlanks and UpperCase
// rewrite a string in place; ParseSwitchWord and ParseConfigNumber turn a value into a switch or
// an int32_t and tell the caller when it is neither.
static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
static bool IsSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

void CutComment(ByteString* line) {
  size_t hash = line->view().find('#');
  if (hash != std::string_view::npos) line->Truncate(hash);
  size_t semicolon = line->view().find(';');
  if (semicolon != std::string_view::npos) line->Truncate(semicolon);
}

bool SplitEntry(const ByteString& line, ByteString* key, ByteString* value) {
  size_t at = line.view().find('=');
  // A colon counts as the separator only when the line has no "=" at all, so "A:B=C" gives key
  // "A:B" and value "C".
  if (at == std::string_view::npos) at = line.view().find(':');
  if (at == std::string_view::npos) return false;
  *key = line.view().substr(0, at);
  *value = line.view().substr(at + 1);
  return true;
}

void SqueezeBlanks(ByteString* text) {
  ByteString squeezed;
  for (size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    if (!IsBlank(c)) {
      squeezed += c;
    } else if (i == 0 || !IsBlank((*text)[i - 1])) {
      squeezed += ' ';
    }
  }
  *text = squeezed;
}

void TrimBlanks(ByteString* text) {
  std::string_view view = text->view();
  while (!view.empty() && IsSpaceOrControl(view.back())) view.remove_suffix(1);
  while (!view.empty() && IsSpaceOrControl(view.front())) view.remove_prefix(1);
  *text = ByteString(view);
}

void UpperCase(ByteString* text) {
  ByteString upper;
  for (size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  *text = upper;
}

int ParseSwitchWord(const ByteString& value) {
  ByteString word = value;
  UpperCase(&word);
  // Nothing is trimmed here: " on" with its leading space gives 2.
  if (word == "ON" || word == "ENABLE" || word == "1") return 1;
  if (word == "OFF" || word == "DISABLE" || word == "0") return 0;
  return 2;
}

static int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseConfigNumber(const ByteString& text, int32_t* value) {
  std::string_view rest = text.view();
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (!rest.empty() && rest.front() == '$') {
    rest.remove_prefix(1);
    if (rest.empty()) return false;
    for (char c : rest) {
      int digit = HexDigitValue(c);
      if (digit < 0) return false;
      magnitude = magnitude * 16 + static_cast<uint64_t>(digit);
      // Checked after each digit, so the 64-bit sum cannot wrap however long the text is.
      if (magnitude > 0xFFFFFFFFu) return false;
    }
  } else {
    if (rest.empty()) return false;
    for (char c : rest) {
      if (c < '0' || c > '9') return false;
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
      // The sign is not considered yet, so decimal -2147483648 is refused; $80000000 gives that
      // value.
      if (magnitude > 2147483647u) return false;
    }
  }
  // Hexadecimal values are 32-bit two's-complement patterns: $FFFFFFFF is -1.
  uint32_t bits = static_cast<uint32_t>(magnitude);
  // Negation is done on unsigned bits, where wrapping is defined: -5 becomes 0xFFFFFFFB, and
  // -$FFFFFFFF becomes 1.
  if (negative) bits = 0u - bits;
  *value = static_cast<int32_t>(bits);
  return true;
}
