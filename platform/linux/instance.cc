// The instance marker (a locked file) and the control queue (a datagram socket),
// both in the runtime directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/retry.h"
#include "platform/platform.h"

// Written once by the main thread during start-up, before the control thread exists.
static int marker_fd = -1;
static int control_fd = -1;

std::string RuntimeDirectory() {
  std::string directory = PlainEnvironmentValue("TERNOX_RUNTIME_DIR");
  if (directory.empty()) directory = "/run/ternox";
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

static std::string MarkerPath() { return RuntimeDirectory() + "/here"; }
static std::string ControlPath() { return RuntimeDirectory() + "/control"; }

static int EnsureRuntimeDirectory() {
  std::string directory = RuntimeDirectory();
  if (mkdir(directory.c_str(), 0755) == 0) {
    (void)chmod(directory.c_str(), 0755);  // whatever the umask: any user may probe
    return 0;
  }
  return errno == EEXIST ? 0 : LastError();
}

int ProbeInstanceMarker() {
  int fd =
      RetryOnInterrupt([] { return open(MarkerPath().c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return 0;
  int state = 0;
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    (void)flock(fd, LOCK_UN);  // No daemon holds it; never stand in a new daemon's way.
  } else if (errno == EWOULDBLOCK) {
    char link = '0';
    state = (pread(fd, &link, 1, 0) == 1 && link == '1') ? 2 : 1;
  }
  close(fd);
  return state;
}

int CreateInstanceMarker() {
  if (int error = EnsureRuntimeDirectory()) return error;
  int fd = RetryOnInterrupt(
      [] { return open(MarkerPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); });
  if (fd < 0) return LastError();
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = LastError();
    close(fd);
    return error;
  }
  (void)fchmod(fd, 0644);  // Any user may probe it, whatever the umask was.
  marker_fd = fd;
  SetInstanceMarkerLinkUp(false);
  if (ftruncate(fd, 1) != 0) return LastError();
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
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool alive =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return alive;
}

int CreateControlQueue() {
  if (int error = EnsureRuntimeDirectory()) return error;
  std::string path = ControlPath();
  sockaddr_un address;
  if (!FillAddress(path, &address)) return ENAMETOOLONG;
  if (SocketIsAlive(address)) return EADDRINUSE;
  unlink(path.c_str());  // A stale socket of a daemon that was killed, or nothing.

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError();
  mode_t old_mask = umask(0177);
  int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(old_mask);
  int on = 1;
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    int error = LastError();
    close(fd);
    return error;
  }
  control_fd = fd;
  return 0;
}

int ReadControlRequest(uint32_t* value, uint32_t* sender_uid) {
  if (control_fd < 0) return EBADF;
  char payload[8];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec vector{payload, sizeof payload};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = RetryOnInterrupt([&] { return recvmsg(control_fd, &message, MSG_TRUNC); });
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

uint32_t EffectiveUserId() { return geteuid(); }

int SendControlRequest(uint32_t value) {
  sockaddr_un address;
  if (!FillAddress(ControlPath(), &address)) return ENAMETOOLONG;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError();
  ssize_t n = RetryOnInterrupt([&] {
    return sendto(fd, &value, sizeof value, 0,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  int result = n == static_cast<ssize_t>(sizeof value) ? 0 : LastError();
  close(fd);
  return result;
}
