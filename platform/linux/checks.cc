// Looking at paths, open files and devices without changing them, for the checks
// that come before trusting them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/retry.h"
#include "platform/platform.h"

static void Describe(const struct stat& info, PathStatus* status) {
  status->is_directory = S_ISDIR(info.st_mode);
  status->is_regular_file = S_ISREG(info.st_mode);
  status->is_character_device = S_ISCHR(info.st_mode);
  status->owner = info.st_uid;
  status->mode = info.st_mode & 07777;
}

int StatPath(const std::string& path, PathStatus* status) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return LastError();
  Describe(info, status);
  return 0;
}

int HandleStatus(int handle, PathStatus* status) {
  struct stat info;
  if (fstat(handle, &info) != 0) return LastError();
  Describe(info, status);
  return 0;
}

int AccessPath(const std::string& path, int wanted) {
  int mode = ((wanted & kMayRead) ? R_OK : 0) | ((wanted & kMayWrite) ? W_OK : 0) |
             ((wanted & kMaySearch) ? X_OK : 0);
  return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : LastError();
}

int ProbeTerminalDevice(const std::string& path) {
  int fd = RetryOnInterrupt(
      [&] { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return LastError();
  int result = isatty(fd) == 1 ? 0 : ENOTTY;
  close(fd);  // Read-only look: nothing was changed that a failed close could lose.
  return result;
}
