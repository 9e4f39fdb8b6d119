// Process services: exit, own path, environment, child programs, sync.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/linux/retry.h"
#include "platform/platform.h"

extern char** environ;

void ExitProcess(int code) {
  // Every output of the program is written unbuffered, so nothing is left to
  // flush, and no static destructor may run under the feet of the other thread.
  _exit(code);
}

std::string ExecutablePath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) return std::string();
  return std::string(path, static_cast<size_t>(n));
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

int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               int* exit_code) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  // The daemon ignores SIGPIPE; a child must not inherit that, nor a blocked mask.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t child = 0;
  int started =
      posix_spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return started;

  int status = 0;
  if (RetryOnInterrupt([&] { return waitpid(child, &status, 0); }) == -1) {
    return LastError();
  }
  if (WIFEXITED(status)) {
    *exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    *exit_code = 128 + WTERMSIG(status);
  } else {
    *exit_code = status;
  }
  return 0;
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
