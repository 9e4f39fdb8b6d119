// Running hooks and program starts.
#include "log/hooks.h"

#include <functional>
#include <string>

#include "config/settings.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "platform/platform.h"

static std::vector<std::string> ArgumentTexts(const std::vector<ByteString>& arguments) {
  std::vector<std::string> texts;
  for (const ByteString& argument : arguments) texts.push_back(argument.CString());
  return texts;
}

ExecResult ExecProgram(const ByteString& program,
                       const std::vector<ByteString>& arguments) {
  ExecResult result{0, 0};
  int exit_code = 0;
  result.start_result =
      RunProgram(program.CString(), ArgumentTexts(arguments), &exit_code);
  // After a failed start the result keeps exit code 0, so a caller has to look at start_result
  // before it believes exit_code.
  if (result.start_result == 0) result.exit_code = exit_code;
  return result;
}

ExecResult RunCommandProcessor(const ByteString& command_line,
                               int32_t time_limit_seconds,
                               const std::function<void()>& at_time_limit) {
  // Whichever program COMSPEC names is called with -c, so it has to take its command line the way
  // /bin/sh does.
  ByteString processor = GetEnvValue("COMSPEC");
  if (processor.empty()) processor = "/bin/sh";
  // The cut is made on a copy; a line of 255 bytes loses its last 3.
  ByteString line = command_line;
  line.Truncate(kLongestCommandLine);
  ExecResult result{0, 0};
  int exit_code = 0;
  result.start_result = RunProgramWithTimeLimit(
      processor.CString(), ArgumentTexts({ByteString("-c"), line}), time_limit_seconds,
      at_time_limit, &exit_code, &result.timed_out);
  if (result.start_result == 0) result.exit_code = exit_code;
  return result;
}

void RunHook(ByteString command_line) {
  if (command_line.empty()) return;
  ExtendServiceWatchdog(Settings.HOOK_TIMEOUT);  // Waiting for a hook is no hang.
  // The time-out is logged when it happens, before the hook is signalled; the
  // result line follows once the hook has ended.
  ExecResult result = RunCommandProcessor(command_line, Settings.HOOK_TIMEOUT, [&] {
    LogEvent(ExecTimedOutText(command_line.view(), Settings.HOOK_TIMEOUT));
  });
  // Undoes the extension above before the result is logged. Nothing between the two returns early,
  // so they stay a pair.
  RestoreServiceWatchdog();
  if (result.start_result != 0) {
    LogEvent(ExecErrorText(result.start_result, command_line.view()));
  } else if (result.exit_code != 0) {
    // A hook that signal 15 ended at its time limit has exit code 128 + 15 = 143, so it gets this
    // line besides the time-out line.
    LogEvent(ExecResultText(command_line.view(), result.exit_code));
  }
}
