// Command hooks: command lines run through the command processor.
#ifndef TERNOX_LOG_HOOKS_H_
#define TERNOX_LOG_HOOKS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/byte_string.h"

// "/C " plus the command line had to fit 255 bytes; "-c" keeps that limit.
constexpr size_t kLongestCommandLine = 252;

struct ExecResult {
  int32_t start_result;    // 0: the program ran and ended; else why it could not start
  int32_t exit_code;       // meaningful when start_result is 0; 128 + N for signal N
  bool timed_out = false;  // its time limit ran out and it was ended by a signal
};

// Runs `command_line` (nothing for an empty one) and waits for it, at most
// HOOK_TIMEOUT seconds (0: no limit); logs a time-out, a failed start or a
// non-zero result code. Once the control thread exists, callers hold DaemonMutex.
void RunHook(ByteString command_line);

// Starts `program` with `arguments` and a copy of the environment, and waits.
ExecResult ExecProgram(const ByteString& program,
                       const std::vector<ByteString>& arguments);

// Runs a command line as `COMSPEC -c line` (or /bin/sh), cut at 252 bytes, in a
// process group of its own; when it runs longer than `time_limit_seconds` (0: no
// limit), calls `at_time_limit` (when given) and ends that group.
ExecResult RunCommandProcessor(const ByteString& command_line,
                               int32_t time_limit_seconds = 0,
                               const std::function<void()>& at_time_limit = {});

#endif  // TERNOX_LOG_HOOKS_H_
