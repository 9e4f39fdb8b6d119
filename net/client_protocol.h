// Request and reply lines of the UPS management protocol, as a client writes and
// reads them.
#ifndef TERNOX_NET_CLIENT_PROTOCOL_H_
#define TERNOX_NET_CLIENT_PROTOCOL_H_

#include <string>
#include <string_view>

// One word of a request line: as it is, or double-quoted with `"` and `\` escaped
// when it is empty or holds a blank, a quote or a backslash.
std::string RequestWord(std::string_view word);

// "OK", or "OK" followed by a blank and more.
bool IsOkReply(std::string_view line);

// For an "ERR NAME ..." line: true, with `*reason` the error name (its letters,
// digits and "-", at most 40 of them; "unknown reason" when there are none).
bool IsErrorReply(std::string_view line, std::string* reason);

// Reads `VAR UPS VARIABLE "VALUE"` for the given UPS (any case) and variable into
// `*value`, unescaped. False for any other line.
bool ReadVariableReply(std::string_view line, std::string_view ups,
                       std::string_view variable, std::string* value);

// True when the blank-separated `status` holds `word`.
bool HasStatusWord(std::string_view status, std::string_view word);

#endif  // TERNOX_NET_CLIENT_PROTOCOL_H_
