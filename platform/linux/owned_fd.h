// A descriptor that closes itself when it goes: for one a function opens and lets
// go on every way out, or hands on (Release) once it is set up.
#ifndef TERNOX_PLATFORM_LINUX_OWNED_FD_H_
#define TERNOX_PLATFORM_LINUX_OWNED_FD_H_

#include <unistd.h>

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.Release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The descriptor, no longer closed by this object.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held, if any, and holds `fd`. A failed close still frees the
  // number, and nothing was written through these: nothing to report.
  void Reset(int fd = -1) {
    if (fd_ >= 0) (void)close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

#endif  // TERNOX_PLATFORM_LINUX_OWNED_FD_H_
