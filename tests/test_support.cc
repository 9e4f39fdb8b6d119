// Implementation of the test helpers.
#include "tests/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/settings.h"
#include "config/settings_table.h"

// These helpers let tests work on real files, real child processes and a simulated device. A child
// is spawned with its standard descriptors, signals and environment set explicitly; the parent
// then keeps the far ends of its pipes and gathers output in `pending_` until a whole line is
// there. Wait, Running and KillGroup share `reaped_` and `status_`, so that an exit is collected
// once and its status stays available afterwards. The simulator is driven over such a child:
// commands go in through its input, acknowledgements come back on its output, and the bytes it
// received are read from a transcript file.
extern char** environ;

ScopedTempDir::ScopedTempDir()
    : ScopedTempDir(std::filesystem::temp_directory_path().string()) {}

ScopedTempDir::ScopedTempDir(const std::string& parent) {
  std::string pattern = parent + "/ternox-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy
  // instead of the string's c_str().
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

ScopedTempDir::~ScopedTempDir() {
  // The overloads taking an error code report a failure here instead of throwing, which in a
  // destructor would end the process.
  std::error_code ignored;
  // Read-only files and directories made by a test must not stop the clean-up.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool FileExists(const std::string& path) {
  struct stat info;
  // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
  // existing.
  return lstat(path.c_str(), &info) == 0;
}

CapturedStdout::CapturedStdout(const std::string& path) {
  // The saved copy is close-on-exec so that programs started meanwhile do not inherit it.
  // Descriptor 1, made by dup2 below, lacks that flag and is inherited as usual.
  saved_ = fcntl(1, F_DUPFD_CLOEXEC, 0);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(fd, 1);
  close(fd);
}

CapturedStdout::~CapturedStdout() {
  dup2(saved_, 1);
  close(saved_);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the clock, so it is tried at least once even with a zero
    // limit, and once more after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> FileLines(const std::string& path, bool strip_stamp) {
  std::vector<std::string> lines;
  std::string text = ReadWholeFile(path);
  size_t start = 0;
  // A final LF adds no empty line, and a last line without one still counts: "a\r\nb" gives "a"
  // with the next start at 3, then "b" with start 5, past the size of 4.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line shorter than the stamp becomes an empty string, which keeps the number of lines and
    // spares substr a position past the end.
    if (strip_stamp) line = line.size() >= 20 ? line.substr(20) : std::string();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Later steps win: the inherited variables come first, then `options.environment`, then the
// removals, so a name that is both set and unset is absent in the child.
static std::vector<std::string> BuildEnvironment(const ChildOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // Only the first "=" separates, so "A=b=c" is the variable A with the value "b=c".
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) variables[name] = value;
  for (const std::string& name : options.unset) variables.erase(name);
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

// The child carries out the file actions in the order they are added here, so that order matters:
// descriptors 0 to 2 first, then the sweep of the rest, then the deliberate closings and openings.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const ChildOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (options.pipe_stdin) {
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  } else if (!options.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_addopen(
      &actions, 2,
      options.stderr_path.empty() ? "/dev/null" : options.stderr_path.c_str(),
      O_WRONLY | O_CREAT | O_APPEND, 0644);
  // This must follow the dup2 actions, whose source descriptors it would otherwise close, and
  // precede `opened`, whose descriptors it would close again.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  for (int fd : options.closed) posix_spawn_file_actions_addclose(&actions, fd);
  for (const auto& [fd, path] : options.opened)
    posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_RDONLY, 0);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means a new group numbered like the child's own pid; KillGroup relies on this when it
  // signals -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  // Ignored signals and the signal mask survive an exec, so both are reset; otherwise the child's
  // handling of signals would depend on how the test runner was started.
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  // `args` and `env` hold pointers into the strings of `argv` and `environment`, which must stay
  // unchanged until posix_spawn has returned.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment = BuildEnvironment(options);
  std::vector<char*> env;
  for (std::string& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);

  // posix_spawn returns the error number itself, and it takes argv[0] as a path without searching
  // PATH.
  int result =
      posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent has to give up the child's ends: while it held the write end of the output pipe,
  // reading would never reach the end of the stream.
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (result != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(result));
  }
}

ChildProcess::~ChildProcess() {
  KillGroup();
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

void ChildProcess::Send(const std::string& text) {
  if (stdin_fd_ < 0) return;
  const char* next = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A pipe may accept only part of the text, so the loop goes on from where the last write
    // stopped. An error drops the rest silently.
    ssize_t n = write(stdin_fd_, next, left);
    if (n <= 0) return;
    next += n;
    left -= static_cast<size_t>(n);
  }
}

void ChildProcess::CloseInput() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // With -1 here a second call does nothing, Send becomes a no-op and the destructor does not
  // close the descriptor twice.
  stdin_fd_ = -1;
}

bool TakeLine(std::string* pending, std::string* line) {
  size_t end = pending->find('\n');
  if (end == std::string::npos) return false;
  // "ab\ncd" gives the line "ab" and leaves "cd". An empty line also returns true, so callers must
  // go by the result and not by the text.
  line->assign(*pending, 0, end);
  pending->erase(0, end + 1);
  return true;
}

bool ReadMoreBefore(int fd, std::chrono::steady_clock::time_point deadline,
                    std::string* pending) {
  for (;;) {
    // The time left is worked out anew on each round, so interrupted polls do not stretch the
    // wait. It is cut to whole milliseconds, and less than one counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd < 0 || left.count() <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending->append(buffer, static_cast<size_t>(n));
    return true;
  }
}

// Lines already buffered are served before any read. When time runs out a partial line stays in
// `pending_` for the next call, while at the end of the stream it is returned as the last line. An
// empty line in the output looks the same as a timeout.
std::string ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string line;
    if (TakeLine(&pending_, &line)) return line;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (stdout_fd_ < 0 || left.count() <= 0) return std::string();
    pollfd fd{stdout_fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      std::string rest = pending_;
      pending_.clear();
      return rest;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// Starts with what ReadLine left over. The stream ends only when every process holding the write
// end has closed it, so a background process that inherited the output can keep this waiting until
// the limit, after which the text so far is returned.
std::string ChildProcess::ReadAllOutput(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output = pending_;
  pending_.clear();
  while (stdout_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{stdout_fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  return output;
}

static int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137, as in a shell.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// waitpid has no time limit of its own, so it is polled without blocking. After a timeout the
// child is still running and Wait may be called again.
int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (reaped_) return DecodeStatus(status_);
  bool ended = WaitUntil(
      [&] {
        pid_t done = waitpid(pid_, &status_, WNOHANG);
        return done == pid_;
      },
      limit);
  if (!ended) return -1;
  reaped_ = true;
  return DecodeStatus(status_);
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  pid_t done = waitpid(pid_, &status_, WNOHANG);
  // Finding the child ended also collects it here; the status is kept, so a later Wait still
  // returns the exit code.
  if (done == pid_) reaped_ = true;
  return !reaped_;
}

void ChildProcess::KillGroup() {
  if (pid_ <= 0) return;
  // The group is signalled even when the child itself has been collected, since processes it
  // started may still be in it.
  kill(-pid_, SIGKILL);
  if (!reaped_) {
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
}

int RunToEnd(const std::vector<std::string>& argv, std::string* output,
             const ChildOptions& options) {
  ChildProcess child(argv, options);
  // The output is drained before the wait: a child that writes more than the pipe holds would
  // block and never exit.
  std::string text = child.ReadAllOutput();
  if (output != nullptr) *output = text;
  return child.Wait();
}

void UseTestSettings(const std::string& log_path) {
  SetDefaultSettings();
  Settings.LOG_NAME = log_path;
  Settings.QUIET = true;
}

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    std::string candidate = directory + "/" + name;
    // Empty PATH entries, which a shell takes as the current directory, are skipped.
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

long StatusKiB(int pid, const std::string& key) {
  std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  // The leading LF ties the key to the start of a line, so that it cannot match inside another
  // name. For "VmLck" the number is sought 5 + 2 characters on, past the LF and the colon; strtol
  // skips the blanks and stops at the unit.
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

std::string TernoxBinary() { return TERNOX_BINARY; }
std::string UpsSimBinary() { return UPSSIM_BINARY; }

SimulatedUps::SimulatedUps(const std::vector<std::string>& options) {
  std::vector<std::string> argv{UpsSimBinary(), "--quiet", "--transcript",
                                dir_.File("transcript")};
  argv.insert(argv.end(), options.begin(), options.end());
  ChildOptions child_options;
  child_options.pipe_stdin = true;
  process_ = std::make_unique<ChildProcess>(argv, child_options);
  // The simulator's first output line is its device path; reading it here also means that it is up
  // before a test uses the device.
  device_ = process_->ReadLine();
  if (device_.empty()) throw std::runtime_error("the simulator gave no device");
}

void SimulatedUps::Do(const std::string& commands) {
  // The echoed token comes back only after the commands before it, and the counter makes each one
  // distinct: "ack-1", then "ack-2". Other lines printed before it are discarded.
  std::string token = "ack-" + std::to_string(++acks_);
  process_->Send(commands + "\necho " + token + "\n");
  for (;;) {
    std::string line = process_->ReadLine();
    if (line == token) return;
    if (line.empty()) throw std::runtime_error("the simulator did not answer");
  }
}

std::string SimulatedUps::Received() {
  std::string letters;
  for (const std::string& line : FileLines(dir_.File("transcript"))) {
    // The command letter is the last character of a transcript line; lines too short to hold more
    // than that are passed over.
    if (line.size() >= 2) letters += line.back();
  }
  return letters;
}

std::vector<SimulatedUps::Arrival> SimulatedUps::ReceivedWithTimes() {
  std::vector<Arrival> arrivals;
  for (const std::string& line : FileLines(dir_.File("transcript"))) {
    // stod reads the number at the start of the line and ignores what follows, so "1.5 Y" would
    // give 1.5 and 'Y'. A line that does not start with a number makes it throw.
    if (line.size() >= 2) arrivals.push_back({std::stod(line), line.back()});
  }
  return arrivals;
}

size_t SimulatedUps::CountReceived(char command) {
  // The transcript is read again from its start, so the count covers the simulator's whole life
  // and not the time since the last call.
  std::string letters = Received();
  return static_cast<size_t>(std::count(letters.begin(), letters.end(), command));
}
