// Process services: exit, own path, environment, child programs, sync.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/linux/retry.h"
#include "platform/linux/spawn.h"
#include "platform/platform.h"

extern char** environ;

void ExitProcess(int code) {
  // Every output of the program is written unbuffered, so nothing is left to
  // flush, and no static destructor may run under the feet of the other thread.
  _exit(code);
}

void WriteStandardErrorIgnoringErrors(std::string_view text) {
  (void)WriteFully(STDERR_FILENO, text.data(), text.size());
}

std::string ExecutablePath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) return std::string();
  return std::string(path, static_cast<size_t>(n));
}

std::string MachineHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

const char* const* EnvironmentEntries() {
  static const char* const kEmpty[] = {nullptr};
  return environ != nullptr ? environ : kEmpty;
}

std::string PlainEnvironmentValue(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

void InitCleanSpawnAttributes(posix_spawnattr_t* attributes, short extra_flags) {
  posix_spawnattr_init(attributes);
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(attributes, &all_signals);
  posix_spawnattr_setsigmask(attributes, &no_signals);
  posix_spawnattr_setflags(attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Starts `program` with default signal dispositions and an empty mask, in a
// process group of its own when `own_group` is set.
static int StartProgram(const std::string& program,
                        const std::vector<std::string>& arguments, bool own_group,
                        pid_t* child) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  InitCleanSpawnAttributes(&attributes, own_group ? POSIX_SPAWN_SETPGROUP : 0);
  if (own_group) posix_spawnattr_setpgroup(&attributes, 0);
  int started =
      posix_spawn(child, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return started;
}

// Waits for `child` to end and collects its result.
static int CollectExit(pid_t child, int* exit_code) {
  int status = 0;
  if (RetryOnInterrupt([&] { return waitpid(child, &status, 0); }) == -1) {
    return LastError();
  }
  *exit_code = ExitCodeOf(status);
  return 0;
}

int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               int* exit_code) {
  pid_t child = 0;
  int started = StartProgram(program, arguments, false, &child);
  if (started != 0) return started;
  return CollectExit(child, exit_code);
}

static constexpr int64_t kKillGraceMs = 5000;

// True once the process behind `pidfd` has ended (it is then a zombie, not yet
// collected), false when `limit_ms` passed first.
static bool EndsWithin(int pidfd, int64_t limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // Rounded up: a wait cut to whole milliseconds must not end before the limit.
    int64_t left = std::chrono::ceil<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
    if (left < 0) left = 0;
    pollfd ready{pidfd, POLLIN, 0};
    int n = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;  // cannot happen with a valid pidfd
    if (n == 0 && left == 0) return false;
  }
}

// The group keeps its id while any member, the zombie leader included, is there;
// so the signal never reaches a process outside it. No group left: ESRCH, fine.
static void SignalGroup(pid_t leader, int signal_number) {
  (void)kill(-leader, signal_number);
}

int RunProgramWithTimeLimit(const std::string& program,
                            const std::vector<std::string>& arguments,
                            int64_t limit_seconds,
                            const std::function<void()>& at_time_limit, int* exit_code,
                            bool* timed_out) {
  *timed_out = false;
  pid_t child = 0;
  int started = StartProgram(program, arguments, true, &child);
  if (started != 0) return started;
  if (limit_seconds <= 0) return CollectExit(child, exit_code);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  // Without pidfds (Linux before 5.3) the wait cannot be bounded without spinning.
  if (pidfd < 0) return CollectExit(child, exit_code);
  if (!EndsWithin(pidfd, limit_seconds * 1000)) {
    *timed_out = true;
    if (at_time_limit) at_time_limit();
    SignalGroup(child, SIGTERM);
    SignalGroup(child, SIGCONT);  // a stopped member must see the SIGTERM
    bool ended = EndsWithin(pidfd, kKillGraceMs);
    SignalGroup(child, SIGKILL);  // what is left of the group, leader or not
    if (!ended && !EndsWithin(pidfd, kKillGraceMs)) {
      // Not even SIGKILL ends it (stuck in the kernel): stop waiting, leave it.
      close(pidfd);
      *exit_code = 128 + SIGKILL;
      return 0;
    }
  }
  close(pidfd);
  return CollectExit(child, exit_code);
}

static bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

bool IsExecutableCommand(const std::string& command_word) {
  if (command_word.empty()) return false;
  if (command_word.find('/') != std::string::npos) return IsExecutableFile(command_word);
  const char* path_variable = getenv("PATH");
  std::string search = path_variable != nullptr ? path_variable : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = search.find(':', start);
    // An empty entry is the current directory.
    std::string piece =
        search.substr(start, end == std::string::npos ? end : end - start);
    std::string directory = piece.empty() ? std::string(".") : piece;
    if (IsExecutableFile(directory + "/" + command_word)) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

void FlushFileSystems() { sync(); }
