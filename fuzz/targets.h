// Fuzz targets: each takes arbitrary bytes, drives real code with them and traps
// when an invariant breaks. Built as libFuzzer programs with clang, and run over
// their corpus (seeds and former crashes) by the regular tests.
#ifndef TERNOX_FUZZ_TARGETS_H_
#define TERNOX_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>

int FuzzConfigFile(const uint8_t* data, size_t size);
int FuzzLineReader(const uint8_t* data, size_t size);
int FuzzReply(const uint8_t* data, size_t size);
int FuzzCommandLine(const uint8_t* data, size_t size);
int FuzzControlDatagram(const uint8_t* data, size_t size);
int FuzzServerReply(const uint8_t* data, size_t size);
int FuzzRequestLine(const uint8_t* data, size_t size);
int FuzzServerMessage(const uint8_t* data, size_t size);
int FuzzServerChannel(const uint8_t* data, size_t size);

#endif  // TERNOX_FUZZ_TARGETS_H_
