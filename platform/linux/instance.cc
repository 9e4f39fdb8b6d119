// The runtime directory with the daemon's lock, the instance marker and the control
// queue (a datagram socket).
//
// Only the daemon's user can open `lock`, so only a daemon can hold it: that lock is
// what makes a daemon the only one. Any user can read `here`, which names the
// daemon's process; a probe believes it only in a directory nobody else can write,
// and only while that process lives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/thread_annotations.h"
#include "platform/linux/owned_fd.h"
#include "platform/linux/retry.h"
#include "platform/platform.h"

// Written once by the main thread during start-up, before the control thread exists.
static int runtime_fd = -1;  // the runtime directory, trusted and kept open
static int lock_fd = -1;
static int marker_fd = -1;
static int control_fd = -1;

static constexpr char kLockName[] = "lock";
static constexpr char kMarkerName[] = "here";
static constexpr char kMarkerDraft[] = "here.new";
static constexpr char kControlName[] = "control";

std::string RuntimeDirectory() {
  std::string directory = PlainEnvironmentValue("TERNOX_RUNTIME_DIR");
  if (directory.empty()) directory = "/run/ternox";
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

static std::string ControlPath() { return RuntimeDirectory() + "/" + kControlName; }

static bool OthersMayWrite(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The directory itself, never through a link; -1 with errno.
static int OpenDirectoryItself(const std::string& path) {
  return RetryOnInterrupt([&] {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
}

// Why this process may not use the directory; empty when it may.
static std::string DistrustReason(const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != geteuid())
    return "owned by uid " + std::to_string(info.st_uid);
  if (OthersMayWrite(info)) return "writable by others";
  return std::string();
}

// A probe also believes a directory of another user when only root could have
// given it to that user: its parent is root's and nobody else may write there
// (a service's RuntimeDirectory= under /run).
static bool ProbeTrusts(int directory, uid_t* owner) {
  struct stat info;
  if (fstat(directory, &info) != 0 || OthersMayWrite(info)) return false;
  *owner = info.st_uid;
  if (DistrustReason(info).empty()) return true;
  OwnedFd parent(RetryOnInterrupt(
      [&] { return openat(directory, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  struct stat above;
  return parent.valid() && fstat(parent.get(), &above) == 0 && above.st_uid == 0 &&
         !OthersMayWrite(above);
}

// Opens the runtime directory for the daemon, making it if it is missing.
static int OpenRuntimeDirectoryForDaemon(std::string* problem) {
  if (runtime_fd >= 0) return 0;
  std::string path = RuntimeDirectory();
  bool made = mkdir(path.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) {
    int error = LastError();
    *problem = "cannot be made: " + DescribeError(error);
    return error;
  }
  int fd = OpenDirectoryItself(path);
  if (fd < 0) {
    int error = LastError();
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      *problem = "refused: a symbolic link";
    } else if (error == ENOTDIR) {
      *problem = "refused: not a directory";
    } else {
      *problem = "cannot be opened: " + DescribeError(error);
    }
    return error;
  }
  struct stat info;
  std::string reason =
      fstat(fd, &info) == 0 ? DistrustReason(info) : "cannot be examined";
  if (!reason.empty()) {
    close(fd);
    *problem = "refused: " + reason;
    return EPERM;
  }
  if (made) (void)fchmod(fd, 0755);  // whatever the umask: any user may probe
  runtime_fd = fd;
  return 0;
}

int ClaimRuntimeDirectory(std::string* problem) {
  if (int error = OpenRuntimeDirectoryForDaemon(problem)) return error;
  OwnedFd lock(RetryOnInterrupt([] {
    return openat(runtime_fd, kLockName,
                  O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
  }));
  if (!lock.valid()) {
    int error = LastError();
    *problem = "cannot be used: " + std::string(kLockName) + ": " + DescribeError(error);
    return error;
  }
  struct stat info;
  if (fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != geteuid()) {
    *problem = "cannot be used: " + std::string(kLockName) + " is not this user's file";
    return EPERM;
  }
  (void)fchmod(lock.get(), 0600);  // A lock anyone could open, anyone could hold.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int error = LastError();
    if (error == EWOULDBLOCK) return EWOULDBLOCK;
    *problem = "cannot be used: " + DescribeError(error);
    return error;
  }
  lock_fd = lock.Release();
  return 0;
}

// /proc/PID/stat: the state letter (field 3) and the start time (field 22, clock
// ticks since boot). False when the process cannot be looked at.
static bool ReadProcessStat(long pid, char* state, unsigned long long* start_time) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  OwnedFd file(RetryOnInterrupt([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file.valid()) return false;
  char text[1024];
  ssize_t n = RetryOnInterrupt([&] { return read(file.get(), text, sizeof text - 1); });
  if (n <= 0) return false;
  text[n] = '\0';
  // The command name (field 2) is in parentheses and may hold anything.
  const char* after_name = std::strrchr(text, ')');
  if (after_name == nullptr) return false;
  const char* field = after_name + 2;  // field 3
  *state = *field;
  for (int i = 3; i < 22; ++i) {
    field = std::strchr(field, ' ');
    if (field == nullptr) return false;
    ++field;
  }
  return std::sscanf(field, "%llu", start_time) == 1;
}

static std::string BootId() {
  OwnedFd file(RetryOnInterrupt(
      [] { return open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); }));
  if (!file.valid()) return "-";
  char text[64];
  ssize_t n = RetryOnInterrupt([&] { return read(file.get(), text, sizeof text - 1); });
  if (n <= 0) return "-";
  std::string id(text, static_cast<size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.empty() ? "-" : id;
}

// True while the process `pid` that started at `start_time` in boot `boot` lives.
static bool ProcessLives(long pid, unsigned long long start_time,
                         const std::string& boot) {
  if (pid <= 0) return false;
  std::string current_boot = BootId();
  if (boot != "-" && current_boot != "-" && boot != current_boot) return false;
  char state = 0;
  unsigned long long started = 0;
  if (ReadProcessStat(pid, &state, &started))
    return started == start_time && state != 'Z' && state != 'X';
  // Processes of other users hidden (hidepid): existence is all that can be seen.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int ProbeInstanceMarker() {
  OwnedFd directory(OpenDirectoryItself(RuntimeDirectory()));
  uid_t owner = 0;
  if (!directory.valid() || !ProbeTrusts(directory.get(), &owner)) return 0;
  OwnedFd marker(RetryOnInterrupt([&] {
    return openat(directory.get(), kMarkerName,
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  directory.Reset();
  if (!marker.valid()) return 0;
  char text[128];
  ssize_t n = 0;
  struct stat info;
  if (fstat(marker.get(), &info) == 0 && S_ISREG(info.st_mode) &&
      (info.st_uid == owner || info.st_uid == 0) && !OthersMayWrite(info)) {
    n = RetryOnInterrupt([&] { return pread(marker.get(), text, sizeof text - 1, 0); });
  }
  marker.Reset();
  if (n <= 0) return 0;
  text[n] = '\0';
  char link = 0;
  long pid = 0;
  unsigned long long start_time = 0;
  char boot[64] = "";
  if (std::sscanf(text, "%c %ld %llu %63s", &link, &pid, &start_time, boot) != 4)
    return 0;
  if (!ProcessLives(pid, start_time, boot)) return 0;
  return link == '1' ? 2 : 1;
}

int WriteRuntimeFile(const char* name, std::string_view content) {
  if (runtime_fd < 0) return EBADF;
  std::string draft = std::string(name) + ".new";
  (void)unlinkat(runtime_fd, draft.c_str(), 0);  // left by a daemon killed meanwhile
  int fd = RetryOnInterrupt([&] {
    return openat(runtime_fd, draft.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return LastError();
  int result = WriteFully(fd, content.data(), content.size());
  if (result == 0 && fchmod(fd, 0600) != 0) result = LastError();  // whatever the umask
  if (close(fd) != 0 && result == 0) result = LastError();
  // Readers see the old file or the whole new one; a link in its place is replaced,
  // never followed.
  if (result == 0 && renameat(runtime_fd, draft.c_str(), runtime_fd, name) != 0)
    result = LastError();
  if (result != 0) (void)unlinkat(runtime_fd, draft.c_str(), 0);
  return result;
}

int ReadRuntimeFile(const char* name, size_t most_bytes, std::string* content) {
  content->clear();
  if (runtime_fd < 0) return EBADF;
  OwnedFd file(RetryOnInterrupt([&] {
    return openat(runtime_fd, name,
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (!file.valid()) return LastError();
  struct stat info;
  if (fstat(file.get(), &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || OthersMayWrite(info))
    return EPERM;
  if (static_cast<uint64_t>(info.st_size) > most_bytes) return EFBIG;
  // One byte more than allowed tells a file that grew meanwhile.
  std::string bytes(most_bytes + 1, '\0');
  size_t used = 0;
  while (used < bytes.size()) {
    ssize_t n = RetryOnInterrupt(
        [&] { return read(file.get(), bytes.data() + used, bytes.size() - used); });
    if (n < 0) return LastError();
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > most_bytes) return EFBIG;
  bytes.resize(used);
  *content = std::move(bytes);
  return 0;
}

int CreateInstanceMarker() {
  std::string problem;
  if (int error = OpenRuntimeDirectoryForDaemon(&problem)) return error;
  char state = 0;
  unsigned long long start_time = 0;
  if (!ReadProcessStat(getpid(), &state, &start_time)) return LastError();
  // The link state is the first byte, so that it can be changed in place.
  std::string content = "0 " + std::to_string(getpid()) + " " +
                        std::to_string(start_time) + " " + BootId() + "\n";
  (void)unlinkat(runtime_fd, kMarkerDraft, 0);  // left by a daemon killed at its start
  int fd = RetryOnInterrupt([] {
    return openat(runtime_fd, kMarkerDraft,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  });
  if (fd < 0) return LastError();
  int result = WriteFully(fd, content.data(), content.size());
  if (result == 0 && fchmod(fd, 0644) != 0) result = LastError();  // any user probes
  // A rename replaces whatever `here` was (a stale marker, a link) without
  // following it, and a probe sees either the old file or the whole new one.
  if (result == 0 && renameat(runtime_fd, kMarkerDraft, runtime_fd, kMarkerName) != 0)
    result = LastError();
  if (result != 0) {
    close(fd);
    (void)unlinkat(runtime_fd, kMarkerDraft, 0);
    return result;
  }
  marker_fd = fd;
  return 0;
}

void SetInstanceMarkerLinkUp(bool up) {
  if (marker_fd < 0) return;
  (void)pwrite(marker_fd, up ? "1" : "0", 1, 0);
}

static bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a live daemon has bound `address`: then it answers a connect.
static bool SocketIsAlive(const sockaddr_un& address) {
  struct stat info;
  if (fstatat(runtime_fd, kControlName, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(info.st_mode))
    return false;
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool alive =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return alive;
}

int CreateControlQueue() {
  std::string problem;
  if (int error = OpenRuntimeDirectoryForDaemon(&problem)) return error;
  std::string path = ControlPath();
  sockaddr_un address;
  if (!FillAddress(path, &address)) return ENAMETOOLONG;
  if (SocketIsAlive(address)) return EADDRINUSE;
  // A stale socket of a daemon that was killed, or nothing.
  (void)unlinkat(runtime_fd, kControlName, 0);

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError();
  mode_t old_mask = umask(0177);
  int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(old_mask);
  int on = 1;
  if (bound != 0 || fchmodat(runtime_fd, kControlName, 0600, 0) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    int error = LastError();
    close(fd);
    return error;
  }
  control_fd = fd;
  return 0;
}

namespace {

// The control queue's in-process side: values other threads of the daemon hand to
// the control thread, and an eventfd that wakes it. Made on first use.
struct InProcessQueue {
  Mutex lock;
  std::deque<uint32_t> values GUARDED_BY(lock);
  int event = -1;               // set once, when made
  int error = 0;                // why the eventfd could not be made
};

InProcessQueue& Queue() {
  static InProcessQueue* queue = [] {
    auto* made = new InProcessQueue;  // lives as long as the process
    made->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made->event < 0) made->error = LastError();
    return made;
  }();
  return *queue;
}

bool TakeInProcessRequest(uint32_t* value) {
  InProcessQueue& queue = Queue();
  MutexLock hold(queue.lock);
  if (queue.values.empty()) return false;
  *value = queue.values.front();
  queue.values.pop_front();
  return true;
}

// One datagram of the control socket, which poll found waiting.
int ReceiveControlDatagram(uint32_t* value, uint32_t* sender_uid) {
  char payload[8];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec vector{payload, sizeof payload};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = RetryOnInterrupt(
      [&] { return recvmsg(control_fd, &message, MSG_TRUNC | MSG_DONTWAIT); });
  if (n < 0) return LastError();

  const ucred* sender = nullptr;
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS) {
      sender = reinterpret_cast<const ucred*>(CMSG_DATA(part));
    }
  }
  if (sender == nullptr) return EACCES;
  *sender_uid = sender->uid;
  if (n != sizeof(uint32_t)) return EMSGSIZE;
  std::memcpy(value, payload, sizeof(uint32_t));
  return 0;
}

}  // namespace

int PostInProcessRequest(uint32_t value) {
  InProcessQueue& queue = Queue();
  if (queue.event < 0) return queue.error;
  {
    MutexLock hold(queue.lock);
    queue.values.push_back(value);
  }
  uint64_t one = 1;
  // Only a counter at its limit refuses, and then the control thread has a wake-up
  // waiting anyway.
  ssize_t n = RetryOnInterrupt([&] { return write(queue.event, &one, sizeof one); });
  if (n < 0 && errno != EAGAIN) return LastError();
  return 0;
}

int ReadControlRequest(uint32_t* value, uint32_t* sender_uid) {
  InProcessQueue& queue = Queue();
  for (;;) {
    if (TakeInProcessRequest(value)) {
      *sender_uid = geteuid();  // this process asks
      return 0;
    }
    pollfd waited[2];
    nfds_t count = 0;
    if (queue.event >= 0) waited[count++] = pollfd{queue.event, POLLIN, 0};
    if (control_fd >= 0) waited[count++] = pollfd{control_fd, POLLIN, 0};
    if (count == 0) return queue.error != 0 ? queue.error : EBADF;
    if (RetryOnInterrupt([&] { return poll(waited, count, -1); }) < 0) return LastError();
    for (nfds_t i = 0; i < count; ++i) {
      if (waited[i].revents == 0) continue;
      if (waited[i].fd == queue.event) {
        uint64_t wakes = 0;
        // Empties the counter; the values themselves are taken above.
        if (read(queue.event, &wakes, sizeof wakes) < 0 && errno != EAGAIN) {
          return LastError();
        }
      } else {
        return ReceiveControlDatagram(value, sender_uid);
      }
    }
  }
}

uint32_t EffectiveUserId() { return geteuid(); }

// True when `control` in the runtime directory is a socket of the directory's owner
// or root, in a directory the probe trusts: no one else's socket gets a request.
static bool ControlSocketIsTrusted() {
  OwnedFd directory(OpenDirectoryItself(RuntimeDirectory()));
  uid_t owner = 0;
  struct stat info;
  return directory.valid() && ProbeTrusts(directory.get(), &owner) &&
         fstatat(directory.get(), kControlName, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISSOCK(info.st_mode) && (info.st_uid == owner || info.st_uid == 0);
}

int SendControlRequest(uint32_t value) {
  sockaddr_un address;
  if (!FillAddress(ControlPath(), &address)) return ENAMETOOLONG;
  if (!ControlSocketIsTrusted()) return EACCES;
  OwnedFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sender.valid()) return LastError();
  ssize_t n = RetryOnInterrupt([&] {
    return sendto(sender.get(), &value, sizeof value, 0,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  return n == static_cast<ssize_t>(sizeof value) ? 0 : LastError();
}
