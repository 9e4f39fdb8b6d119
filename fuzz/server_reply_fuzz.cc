// Reply lines of a UPS server, as a secondary reads them, over arbitrary bytes.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "net/client_protocol.h"
#include "ups/network_line.h"
#include "ups/ups_line.h"

namespace {

bool IsReasonCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-';
}

}  // namespace

int FuzzServerReply(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);

  std::string value;
  if (ReadVariableReply(line, "ups", "ups.status", &value)) {
    FUZZ_CHECK(line.starts_with("VAR ") && line.back() == '"');
    // The 20 is the length of VAR ups ups.status and the opening quote with their spaces: 4 + 4 +
    // 11 + 1. For the value OL the line has 23 bytes, and 2 + 20 fits.
    FUZZ_CHECK(value.size() + 20 <= line.size());
    ByteString reply = StatusAsReply(value);
    FUZZ_CHECK(reply == "" || reply == "08" || reply == "0C" || reply == "10" ||
               reply == "40" || reply == kForcedShutdownReply);
    // This holds one way only: both words need not give "40", because FSD outranks them in the
    // next check.
    if (reply == "40")
      FUZZ_CHECK(HasStatusWord(value, "OB") && HasStatusWord(value, "LB"));
    if (HasStatusWord(value, "FSD")) FUZZ_CHECK(reply == kForcedShutdownReply);
  }

  std::string reason;
  if (IsErrorReply(line, &reason)) {
    FUZZ_CHECK(line.starts_with("ERR"));
    FUZZ_CHECK(!reason.empty() && reason.size() <= 40);
    // The fallback text contains a space, which IsReasonCharacter refuses, so it is exempt.
    if (reason != "unknown reason") {
      for (char c : reason) FUZZ_CHECK(IsReasonCharacter(c));
    }
    // No line may count as both a failure and a success.
    FUZZ_CHECK(!IsOkReply(line));
  }
  return 0;
}
