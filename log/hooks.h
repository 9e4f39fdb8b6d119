// Command hooks: command lines run through the command processor.
#ifndef TERNOX_LOG_HOOKS_H_
#define TERNOX_LOG_HOOKS_H_

#include <cstdint>
#include <vector>

#include "base/byte_string.h"

struct ExecResult {
  int32_t start_result;  // 0: the program ran and ended; else why it could not start
  int32_t exit_code;     // meaningful when start_result is 0; 128 + N for signal N
};

// Runs `command_line` (nothing for an empty one) and waits for it; logs a failed
// start or a non-zero result code. Once the control thread exists, callers hold
// DaemonMutex.
void RunHook(ByteString command_line);

// Value of environment variable `name`, letters matched without regard to case;
// empty when unset.
ByteString GetEnvValue(const ByteString& name);

// Starts `program` with `arguments` and a copy of the environment, and waits.
ExecResult ExecProgram(const ByteString& program,
                       const std::vector<ByteString>& arguments);

// Runs a command line as `COMSPEC -c line` (or /bin/sh), cut at 252 bytes.
ExecResult RunCommandProcessor(const ByteString& command_line);

#endif  // TERNOX_LOG_HOOKS_H_
