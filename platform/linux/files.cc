// Plain files: the configuration file (read) and the event log (append).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/retry.h"
#include "platform/platform.h"

// What a file that is not a regular one is, in words for a message.
static const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

static int Refuse(mode_t mode, std::string* not_regular) {
  if (not_regular != nullptr) *not_regular = KindOf(mode);
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

int OpenFileForReading(const std::string& path, int* handle, std::string* not_regular) {
  // Looked at before the open, so that no device is opened (opening one can act on
  // it), and again on the open file, which is what is read.
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return Refuse(info.st_mode, not_regular);
  int fd = RetryOnInterrupt(
      [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return LastError();
  if (fstat(fd, &info) != 0) {
    int error = LastError();
    close(fd);
    return error;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return Refuse(info.st_mode, not_regular);
  }
  // O_NONBLOCK was only for the open; a regular file reads the same either way.
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *handle = fd;
  return 0;
}

int ReadFile(int handle, char* buffer, size_t capacity, size_t* count) {
  *count = 0;
  ssize_t n = RetryOnInterrupt([&] { return read(handle, buffer, capacity); });
  if (n < 0) return LastError();
  *count = static_cast<size_t>(n);
  return 0;
}

void CloseFile(int handle) { close(handle); }  // Nothing to do about a failed close.

int AppendToFile(const std::string& path, std::string_view bytes) {
  int fd = RetryOnInterrupt([&] {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  });
  if (fd < 0) return LastError();
  int result = 0;
  ssize_t n = RetryOnInterrupt([&] { return write(fd, bytes.data(), bytes.size()); });
  if (n < 0)
    result = LastError();
  else if (static_cast<size_t>(n) != bytes.size())
    result = EIO;
  if (close(fd) != 0 && result == 0) result = LastError();
  return result;
}
