// Putting right what a careless parent left: closed standard descriptors, other
// descriptors left open, and ignored or blocked signals.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

// Without close_range (Linux before 5.9): the descriptors /proc lists, else every
// number up to the descriptor limit.
static void CloseEachDescriptorAbove2() {
  // A failed close still frees the number; EBADF is a number that was not open.
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) {
    rlimit limit{};
    rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    if (highest == RLIM_INFINITY || highest > (1u << 20)) highest = 1u << 20;
    for (rlim_t fd = 3; fd < highest; ++fd) (void)close(static_cast<int>(fd));
    return;
  }
  // Listed first, closed after: closing while the listing is read could skip some.
  std::vector<int> open_ones;
  int own = dirfd(listing);
  while (dirent* entry = readdir(listing)) {
    char* end = nullptr;
    long fd = strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own)
      open_ones.push_back(static_cast<int>(fd));
  }
  (void)closedir(listing);  // only read: nothing to lose
  for (int fd : open_ones) (void)close(fd);
}

void CloseInheritedDescriptors() {
  if (close_range(3, ~0u, 0) == 0) return;
  CloseEachDescriptorAbove2();  // ENOSYS: an older kernel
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
