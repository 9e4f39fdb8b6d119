// Helper processes with pipes, private files and directories, the monotonic clock
// and the stop signals: what the rehearsal needs beyond the daemon's own services.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "platform/linux/retry.h"
#include "platform/linux/spawn.h"
#include "platform/platform.h"

static void ClosePipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] static void BecomeHelper(const HelperLaunch& launch, char* const* argv,
                                      char* const* envp, int input, int output,
                                      int report, pid_t parent) {
  setpgid(0, 0);
  // The helper must not outlive the process that drives it, however that ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &default_action, nullptr);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int file_fd = launch.output_file.empty()
                    ? null_fd
                    : open(launch.output_file.c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (dup2(input >= 0 ? input : null_fd, 0) < 0 ||
      dup2(output >= 0 ? output : file_fd, 1) < 0 || dup2(file_fd, 2) < 0) {
    int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  }
  if (launch.search_path) {
    execvpe(launch.program.c_str(), argv, envp);
  } else {
    execve(launch.program.c_str(), argv, envp);
  }
  int error = errno;
  (void)!write(report, &error, sizeof error);  // The parent reads why.
  _exit(127);
}

int StartHelperProcess(const HelperLaunch& launch, HelperProcess* process) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const std::string& argument : launch.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : launch.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  int input[2] = {-1, -1}, output[2] = {-1, -1}, report[2] = {-1, -1};
  if ((launch.pipe_input && pipe2(input, O_CLOEXEC) != 0) ||
      (launch.pipe_output && pipe2(output, O_CLOEXEC) != 0) ||
      pipe2(report, O_CLOEXEC) != 0) {
    int error = LastError();
    ClosePipe(input);
    ClosePipe(output);
    ClosePipe(report);
    return error;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int error = LastError();
    ClosePipe(input);
    ClosePipe(output);
    ClosePipe(report);
    return error;
  }
  if (pid == 0) {
    BecomeHelper(launch, argv.data(), envp.data(), input[0], output[1], report[1],
                 parent);
  }
  // Also from the parent, so that a signal to the group cannot miss the helper
  // however the two race; EACCES once it has exec'd is harmless.
  (void)setpgid(pid, pid);
  if (input[0] >= 0) close(input[0]);
  if (output[1] >= 0) close(output[1]);
  close(report[1]);
  int exec_error = 0;
  ssize_t got =
      RetryOnInterrupt([&] { return read(report[0], &exec_error, sizeof exec_error); });
  close(report[0]);
  process->pid = pid;
  process->input = input[1];
  process->output = output[0];
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    EndHelperProcess(process);
    return exec_error != 0 ? exec_error : EIO;
  }
  return 0;
}

int SendToHelper(const HelperProcess& process, std::string_view text) {
  if (process.input < 0) return EBADF;
  return WriteFully(process.input, text.data(), text.size());
}

int ReadFromHelper(const HelperProcess& process, char* buffer, size_t capacity,
                   int64_t timeout_ms, size_t* count) {
  *count = 0;
  if (process.output < 0) return EBADF;
  pollfd fd{process.output, POLLIN, 0};
  int ready = RetryOnInterrupt(
      [&] { return poll(&fd, 1, static_cast<int>(timeout_ms < 0 ? 0 : timeout_ms)); });
  if (ready < 0) return LastError();
  if (ready == 0) return ETIMEDOUT;
  ssize_t n = RetryOnInterrupt([&] { return read(process.output, buffer, capacity); });
  if (n < 0) return LastError();
  *count = static_cast<size_t>(n);
  return 0;
}

bool HelperHasEnded(HelperProcess* process, int* exit_code) {
  if (process->pid <= 0) return true;
  int status = 0;
  pid_t done = RetryOnInterrupt([&] { return waitpid(process->pid, &status, WNOHANG); });
  if (done != process->pid) return false;
  *exit_code = ExitCodeOf(status);
  process->pid = -1;
  return true;
}

void EndHelperProcess(HelperProcess* process) {
  if (process->pid > 0) {
    // The whole group: the helper and whatever it started and did not move away.
    (void)kill(-process->pid, SIGKILL);  // ESRCH: already gone.
    int status = 0;
    (void)RetryOnInterrupt([&] { return waitpid(process->pid, &status, 0); });
    process->pid = -1;
  }
  if (process->input >= 0) close(process->input);
  if (process->output >= 0) close(process->output);
  process->input = -1;
  process->output = -1;
}

// The parent of every process of this session, from /proc.
static std::map<pid_t, pid_t> ParentsInThisSession() {
  std::map<pid_t, pid_t> parents;
  pid_t own_session = getsid(0);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(atoi(name.c_str()));
    if (getsid(pid) != own_session) continue;
    std::string stat;
    if (ReadFileBytes("/proc/" + name + "/stat", &stat) != 0) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    parents[pid] = static_cast<pid_t>(atoi(stat.c_str() + close + 4));
  }
  return parents;
}

void KillProcessTree(int pid) {
  if (pid <= 0) return;
  // A process of another session is no hook of ours but an id used again.
  if (getsid(pid) < 0 || getsid(pid) != getsid(0)) return;
  (void)kill(pid, SIGSTOP);  // no new children while they are looked for
  std::map<pid_t, pid_t> parents = ParentsInThisSession();
  std::vector<pid_t> tree{pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [child, parent] : parents) {
      if (parent == tree[i]) tree.push_back(child);
    }
  }
  // ESRCH: one ended by itself meanwhile.
  for (pid_t member : tree) (void)kill(member, SIGKILL);
}

static bool EnvironmentHolds(pid_t pid, const std::string& entry) {
  std::string environment;
  // A process of another user, or one that ended: nothing to read, not ours.
  if (ReadFileBytes("/proc/" + std::to_string(pid) + "/environ", &environment) != 0) {
    return false;
  }
  for (size_t start = 0; start < environment.size();) {
    size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

void KillMarkedProcesses(const std::string& entry) {
  pid_t self = getpid();
  // Again while any was found: one may have started another meanwhile.
  for (int pass = 0; pass < 8; ++pass) {
    bool found = false;
    for (const auto& [pid, parent] : ParentsInThisSession()) {
      if (pid == self || !EnvironmentHolds(pid, entry)) continue;
      KillProcessTree(pid);
      found = true;
    }
    if (!found) return;
  }
}

int MakePrivateDirectory(const std::string& parent, const std::string& prefix,
                         std::string* path) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return LastError();  // mode 0700
  *path = buffer.data();
  return 0;
}

int MakePrivateSubdirectory(const std::string& path) {
  return mkdir(path.c_str(), 0700) == 0 ? 0 : LastError();
}

static int WriteNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = RetryOnInterrupt([&] {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  });
  if (fd < 0) return LastError();
  int result = WriteFully(fd, bytes.data(), bytes.size());
  if (close(fd) != 0 && result == 0) result = LastError();
  return result;
}

int WritePrivateFile(const std::string& path, std::string_view bytes) {
  return WriteNewFile(path, bytes, 0600);
}

int WritePrivateProgram(const std::string& path, std::string_view bytes) {
  return WriteNewFile(path, bytes, 0700);
}

int ReadFileBytes(const std::string& path, std::string* bytes) {
  bytes->clear();
  int fd = RetryOnInterrupt([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  char buffer[4096];
  int result = 0;
  for (;;) {
    ssize_t n = RetryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); });
    if (n < 0) result = LastError();
    if (n <= 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  close(fd);  // Read-only: nothing is lost if the close fails.
  return result;
}

bool PathExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

void RemoveDirectoryTree(const std::string& path) {
  std::error_code ignored;  // What cannot be removed stays; there is no one to tell.
  std::filesystem::remove_all(path, ignored);
}

static volatile sig_atomic_t stop_signal_caught = 0;

static void NoteStopSignal(int) { stop_signal_caught = 1; }

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = NoteStopSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)sigaction(sig, &action, nullptr);
}

bool StopSignalCaught() { return stop_signal_caught != 0; }
