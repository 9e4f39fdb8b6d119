// Standard output, written unbuffered so that every line is out when the call ends.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/linux/retry.h"
#include "platform/platform.h"

static int WriteAll(int fd, std::string_view text) {
  return WriteFully(fd, text.data(), text.size());
}

static std::atomic<bool> console_failure_ends_process{true};

void KeepRunningWithoutConsole() { console_failure_ends_process.store(false); }

void WriteConsole(std::string_view text) {
  int error = WriteAll(STDOUT_FILENO, text);
  if (error == 0 || !console_failure_ends_process.load()) return;
  std::string message = "ternox: cannot write to standard output: ";
  message += strerror(error);
  message += "\n";
  WriteAll(STDERR_FILENO, message);  // Nothing else is left to report it with.
  ExitProcess(kExitConsoleFailed);
}

void WriteConsoleIgnoringErrors(std::string_view text) {
  (void)WriteAll(STDOUT_FILENO, text);
}

bool ConsoleIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
