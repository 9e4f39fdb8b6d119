// Putting right what a careless parent left: closed standard descriptors and
// ignored or blocked signals.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/retry.h"
#include "platform/platform.h"

void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd`, since every lower one is open by now. Not
    // close-on-exec: hooks inherit standard input, output and error.
    int opened = RetryOnInterrupt([] { return open("/dev/null", O_RDWR | O_NOCTTY); });
    if (opened == fd) continue;
    // Without /dev/null the UPS port could become standard output and receive
    // the console copy of every log line: better not to run at all.
    if (opened >= 0) close(opened);
    static const char kMessage[] = "ternox: cannot open /dev/null\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);  // may be closed
    ExitProcess(kExitConsoleFailed);
  }
}

void ResetInheritedSignals() {
  // Only an ignored disposition survives exec; a handler present now was put there
  // on purpose by the runtime (a sanitizer's, for instance) and stays.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) != 0) continue;  // not settable
    if (current.sa_handler != SIG_IGN || signal_number == SIGPIPE) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)sigaction(signal_number, &fallback, nullptr);  // valid by the query above
  }
  IgnoreBrokenPipes();
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);  // cannot fail with a valid set
}
