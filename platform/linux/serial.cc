// The serial line to the UPS, on termios.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "platform/linux/retry.h"
#include "platform/platform.h"

// Shorter than any read time-out of at least one tenth of a second.
static constexpr int64_t kEarlyEmptyReadUs = 50000;

int OpenSerialDevice(const std::string& path, int* handle) {
  // O_NONBLOCK only for the open itself: a port without carrier must not keep the
  // open waiting before the line is set to ignore the modem status.
  int fd = RetryOnInterrupt(
      [&] { return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return LastError();
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    int error = LastError();
    close(fd);
    return error;
  }
  *handle = fd;
  return 0;
}

void CloseSerialDevice(int handle) { close(handle); }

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
