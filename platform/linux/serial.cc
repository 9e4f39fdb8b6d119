// The serial line to the UPS, on termios.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "platform/linux/retry.h"
#include "platform/platform.h"

// Shorter than any read time-out of at least one tenth of a second.
static constexpr int64_t kEarlyEmptyReadUs = 50000;

// Unix98 pseudo-terminal device ends have majors 136 to 143.
static bool IsPseudoTerminal(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  unsigned int device_major = major(info.st_rdev);
  return device_major >= 136 && device_major <= 143;
}

// Takes the device for this process alone: an exclusive lock on it, which any
// other daemon's open of the same device (by whatever name) runs into, and the
// terminal's exclusive mode, which refuses further opens by other programs (root's
// excepted). A pseudo terminal (the UPS simulator's) is only locked: its other end
// keeps the terminal alive, so an exclusive mode left by a daemon that was killed
// would refuse every later daemon not run by root.
static int HoldExclusively(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? EBUSY : LastError();
  }
  if (IsPseudoTerminal(fd)) return 0;
  // Not a terminal at all is reported by the line control read that follows.
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) return LastError();
  return 0;
}

int OpenSerialDevice(const std::string& path, int* handle) {
  // O_NONBLOCK only for the open itself: a port without carrier must not keep the
  // open waiting before the line is set to ignore the modem status.
  int fd = RetryOnInterrupt(
      [&] { return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return LastError();  // EBUSY: held exclusively by another process
  int error = HoldExclusively(fd);
  int flags = error == 0 ? fcntl(fd, F_GETFL) : -1;
  if (error == 0 && (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)) {
    error = LastError();
  }
  if (error != 0) {
    CloseSerialDevice(fd);
    return error;
  }
  *handle = fd;
  return 0;
}

void CloseSerialDevice(int handle) {
  // The exclusive mode belongs to the terminal, not to this descriptor: it would
  // outlive the close while anyone else still has the device open. Not set (a
  // pseudo terminal, no terminal) is no failure.
  (void)ioctl(handle, TIOCNXCL);
  close(handle);  // The lock goes with the last descriptor of this open.
}

// Fields of a line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF".
static bool ReadLockLine(const std::string& line, std::string* kind, long* pid,
                         unsigned int* device_major, unsigned int* device_minor,
                         unsigned long* inode) {
  char kind_text[16], mode[16], access[16];
  if (sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%lu", kind_text, mode, access,
             pid, device_major, device_minor, inode) != 7) {
    return false;
  }
  *kind = kind_text;
  return true;
}

int SerialDeviceHolder(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  int fd = RetryOnInterrupt([] { return open("/proc/locks", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return 0;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = RetryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); });
    if (n <= 0) break;  // the end, or a failed read: what was read is used
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);  // Read-only: nothing to lose.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string kind;
    long pid = 0;
    unsigned int device_major = 0, device_minor = 0;
    unsigned long inode = 0;
    if (ReadLockLine(text.substr(start, end - start), &kind, &pid, &device_major,
                     &device_minor, &inode) &&
        kind == "FLOCK" && device_major == major(info.st_dev) &&
        device_minor == minor(info.st_dev) && inode == info.st_ino && pid > 0 &&
        pid <= INT_MAX) {
      return static_cast<int>(pid);
    }
    start = end + 1;
  }
  return 0;
}

int ReadLineControl(int handle, LineControl* control) {
  return tcgetattr(handle, &control->attributes) == 0 ? 0 : LastError();
}

int WriteLineControl(int handle, const LineControl& control) {
  return RetryOnInterrupt(
             [&] { return tcsetattr(handle, TCSANOW, &control.attributes); }) == 0
             ? 0
             : LastError();
}

void MakeLineTransparent(LineControl* control) {
  termios& t = control->attributes;
  cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cflag &= ~CRTSCTS;
  t.c_cflag |= CLOCAL | CREAD;
}

void SetReadTimeout(LineControl* control, int tenths) {
  control->attributes.c_cc[VMIN] = 0;
  control->attributes.c_cc[VTIME] = static_cast<cc_t>(tenths < 0     ? 0
                                                      : tenths > 255 ? 255
                                                                     : tenths);
}

static speed_t SpeedCode(int bits_per_second) {
  switch (bits_per_second) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    default:
      return B0;
  }
}

int SetLineSpeed(int handle, LineControl* control, int bits_per_second) {
  speed_t code = SpeedCode(bits_per_second);
  if (code == B0) return EINVAL;
  if (cfsetispeed(&control->attributes, code) != 0 ||
      cfsetospeed(&control->attributes, code) != 0) {
    return LastError();
  }
  return WriteLineControl(handle, *control);
}

int SetCharacterFormat8N1(int handle, LineControl* control) {
  termios& t = control->attributes;
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8;
  return WriteLineControl(handle, *control);
}

int RaiseDtrAndRts(int handle) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(handle, TIOCMBIS, &lines) == 0) return 0;
  // A pseudo terminal or a USB adapter without modem lines: nothing to switch.
  if (errno == ENOTTY || errno == EINVAL) return 0;
  return LastError();
}

int SerialInputCount(int handle, int* count) {
  int waiting = 0;
  if (ioctl(handle, FIONREAD, &waiting) != 0) return LastError();
  *count = waiting;
  return 0;
}

int SerialWrite(int handle, const char* bytes, size_t count) {
  return WriteFully(handle, bytes, count);
}

int SerialRead(int handle, char* buffer, size_t capacity, size_t* count) {
  *count = 0;
  int64_t started = MonotonicMicroseconds();
  ssize_t n = RetryOnInterrupt([&] { return read(handle, buffer, capacity); });
  if (n < 0) return LastError();
  // A hung-up line reads as empty at once, without the time-out; tell it apart
  // from silence so that the caller does not spin on it. A read that waited out
  // its time-out was silence: only an empty read that came back early needs the
  // extra look.
  if (n == 0 && MonotonicMicroseconds() - started < kEarlyEmptyReadUs) {
    pollfd probe{handle, POLLIN, 0};
    if (poll(&probe, 1, 0) == 1 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      return EIO;
    }
  }
  *count = static_cast<size_t>(n);
  return 0;
}
