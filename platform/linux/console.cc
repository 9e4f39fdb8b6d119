// Standard output, written unbuffered so that every line is out when the call ends.
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/linux/retry.h"
#include "platform/platform.h"

static int WriteAll(int fd, std::string_view text) {
  const char* next = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = RetryOnInterrupt([&] { return write(fd, next, left); });
    if (n < 0) return LastError();
    next += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

void WriteConsole(std::string_view text) {
  int error = WriteAll(STDOUT_FILENO, text);
  if (error == 0) return;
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
