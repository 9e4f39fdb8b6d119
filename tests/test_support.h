// Helpers for tests that touch the real system: temporary directories, files,
// child processes (the real binaries), and waiting on a condition with a bound.
#ifndef TERNOX_TESTS_TEST_SUPPORT_H_
#define TERNOX_TESTS_TEST_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with all its
// contents when the object goes.
class ScopedTempDir {
 public:
  ScopedTempDir();
  // In `parent` instead of the temporary directory (TMPDIR).
  explicit ScopedTempDir(const std::string& parent);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadWholeFile(const std::string& path);  // empty if missing
void WriteWholeFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// Standard output of this process sent to the file `path` for the life of the
// object, for code that writes its console text there.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::string& path);
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

 private:
  int saved_;
};

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Moves the first line of `pending` (without its LF) to `line`; false while
// `pending` holds no whole line.
bool TakeLine(std::string* pending, std::string* line);
// Appends to `pending` what `fd` has to read, waiting until `deadline` at most;
// false at the end of the stream, on an error, or when nothing came in time.
bool ReadMoreBefore(int fd, std::chrono::steady_clock::time_point deadline,
                    std::string* pending);

// Lines of a file split at CR LF (or LF), the log's event texts with the stamp
// (the first 20 bytes) taken off when `strip_stamp` is set.
std::vector<std::string> FileLines(const std::string& path, bool strip_stamp = false);

struct ChildOptions {
  std::map<std::string, std::string> environment;  // added to or replacing the test's
  std::vector<std::string> unset;                  // removed from the environment
  bool pipe_stdin = false;                         // else /dev/null
  std::string stdout_path;                         // empty: a pipe the test reads
  std::string stderr_path;                         // empty: /dev/null
  int stdout_fd = -1;  // when >= 0: this descriptor (a pseudo terminal)
  // Standard descriptors the child starts without (closed after the others).
  std::vector<int> closed;
  // Descriptors above 2 the child starts with, each open on a file (read-only), as
  // a careless parent leaves them.
  std::map<int, std::string> opened;
};

// A child process in a process group of its own; killed with its group when the
// object goes, so that no daemon or hook outlives a test.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Send(const std::string& text);  // to standard input
  void CloseInput();
  // The next line of standard output, without its LF; empty at the end or when
  // `limit` passes first.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string ReadAllOutput(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the exit; -1 when it did not end in time. 128 + N for signal N.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool Running();
  void KillGroup();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a program to its end and returns its exit code, its standard output in
// `*output`.
int RunToEnd(const std::vector<std::string>& argv, std::string* output,
             const ChildOptions& options = {});

// ternox-upssim on a pseudo terminal, driven through its standard input, with a
// transcript of every byte it receives.
class SimulatedUps {
 public:
  explicit SimulatedUps(const std::vector<std::string>& options = {});
  const std::string& device() const { return device_; }
  // Applies simulator commands and returns once the simulator has done them.
  void Do(const std::string& commands);
  // The command letters received so far, in order.
  std::string Received();
  size_t CountReceived(char command);
  // Each command letter received with its time, in seconds since the start.
  struct Arrival {
    double seconds;
    char command;
  };
  std::vector<Arrival> ReceivedWithTimes();
  void Stop() { process_->KillGroup(); }

 private:
  ScopedTempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string device_;
  int acks_ = 0;
};

// Default settings, with the log at `log_path` and no console copy of its lines.
void UseTestSettings(const std::string& log_path);

// The path of the program `name` in PATH; empty when it is not there.
std::string FindProgram(const std::string& name);

// A "Vm...:" figure of /proc/PID/status in KiB, or -1.
long StatusKiB(int pid, const std::string& key);

// Whether the tests and the binaries under test are built with AddressSanitizer or
// ThreadSanitizer, whose allocators map memory of their own and lock none.
bool UnderSanitizer();

// Paths of the binaries under test.
std::string TernoxBinary();
std::string UpsSimBinary();

#endif  // TERNOX_TESTS_TEST_SUPPORT_H_
