// Fuzz targets: each takes arbitrary bytes, drives real code with them and traps
// when an invariant breaks. Built as libFuzzer programs with clang, and run over
// their corpus (seeds and former crashes) by the regular tests.
#ifndef TERNOX_FUZZ_TARGETS_H_
#define TERNOX_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>

// Every target, once: its name (of its corpus folder fuzz/corpus/NAME and of its
// program fuzz_NAME) and its function. fuzz/CMakeLists.txt reads the rows from
// here, one row a line; the fuzz script runs every program built.
#define TERNOX_FUZZ_TARGETS(X)                \
  X(config_file, FuzzConfigFile)              \
  X(line_reader, FuzzLineReader)              \
  X(reply, FuzzReply)                         \
  X(command_line, FuzzCommandLine)            \
  X(control_datagram, FuzzControlDatagram)    \
  X(server_reply, FuzzServerReply)            \
  X(request_line, FuzzRequestLine)            \
  X(server_message, FuzzServerMessage)        \
  X(server_channel, FuzzServerChannel)        \
  X(client_message, FuzzClientMessage)

#define TERNOX_DECLARE_FUZZ_TARGET(name, function) \
  int function(const uint8_t* data, size_t size);
TERNOX_FUZZ_TARGETS(TERNOX_DECLARE_FUZZ_TARGET)
#undef TERNOX_DECLARE_FUZZ_TARGET

#endif  // TERNOX_FUZZ_TARGETS_H_
