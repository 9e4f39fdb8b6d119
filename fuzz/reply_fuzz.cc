// Reply collection over arbitrary byte streams and read results.
#include <cerrno>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "ups/protocol.h"

namespace {

// The input as a script: each step takes one byte; 0 means "no byte within the
// read time-out", 1 a read error, anything else that a byte (the next one) came.
// The timer expires after the number of reads the first byte gives.
struct Script {
  const uint8_t* data;
  size_t size;
  size_t at;
  size_t reads;
  size_t timer_reads;
  std::string delivered;
};

int32_t ReadScripted(void* context, char* byte) {
  Script& s = *static_cast<Script*>(context);
  ++s.reads;
  if (s.at >= s.size) return -1;
  uint8_t op = s.data[s.at++] % 3;
  if (op == 0) return -1;
  if (op == 1) return EIO;
  if (s.at >= s.size) return -1;
  *byte = static_cast<char>(s.data[s.at++]);
  s.delivered += *byte;
  return 0;
}

bool TimerExpired(void* context) {
  Script& s = *static_cast<Script*>(context);
  return s.reads >= s.timer_reads || s.at >= s.size;
}

bool IsDropped(char c) {
  return c == '!' || c == '$' || c == '%' || c == '+' || c == '?';
}

}  // namespace

int FuzzReply(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Script script{data, size, 1, 0, static_cast<size_t>(data[0]) + 1, {}};
  ReplySource source{ReadScripted, TimerExpired, &script};
  ByteString reply;
  int32_t result = CollectReply(source, &reply);
  FUZZ_CHECK(result == 0 || result == -1 || result == EIO);

  std::string expected;
  for (char c : script.delivered) {
    if (!IsDropped(c) && expected.size() < 255) expected += c;
  }
  FUZZ_CHECK(reply.view() == expected);
  bool ends_line = expected.size() >= 2 && expected.substr(expected.size() - 2) == "\r\n";
  if (result == 0)
    FUZZ_CHECK(ends_line && !script.delivered.empty() && script.delivered.back() == '\n');
  return 0;
}
