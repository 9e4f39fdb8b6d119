// libFuzzer entry point; TERNOX_FUZZ_TARGET names the target of this program.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return TERNOX_FUZZ_TARGET(data, size);
}
