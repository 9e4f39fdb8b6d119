// Plain files: the configuration file (read) and the event log (append).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/retry.h"
#include "platform/platform.h"

int OpenFileForReading(const std::string& path, int* handle) {
  int fd = RetryOnInterrupt([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  // A directory opens read-only on Linux but is no file to read lines from.
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    return EISDIR;
  }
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
  return AppendToFile(path.c_str(), bytes);
}

int AppendToFile(const char* path, std::string_view bytes) {
  int fd = RetryOnInterrupt(
      [&] { return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); });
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
