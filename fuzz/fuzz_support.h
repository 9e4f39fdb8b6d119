// Small helpers shared by the fuzz targets.
#ifndef TERNOX_FUZZ_FUZZ_SUPPORT_H_
#define TERNOX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <string>
#include <string_view>

// Stops at once when an invariant does not hold; the fuzzer reports the input.
#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

// An in-memory file holding `bytes`, reachable by a path; replaced on each call.
std::string InMemoryFile(const char* bytes, size_t size);

// True when the reply line `line` (no LF) has one of the protocol's forms, for the
// UPS of the name `ups`.
bool KnownReply(std::string_view line, std::string_view ups);

#endif  // TERNOX_FUZZ_FUZZ_SUPPORT_H_
