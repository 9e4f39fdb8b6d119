// Small helpers shared by the fuzz targets.
#ifndef TERNOX_FUZZ_FUZZ_SUPPORT_H_
#define TERNOX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <string>

// Stops at once when an invariant does not hold; the fuzzer reports the input.
#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

// An in-memory file holding `bytes`, reachable by a path; replaced on each call.
std::string InMemoryFile(const char* bytes, size_t size);

#endif  // TERNOX_FUZZ_FUZZ_SUPPORT_H_
