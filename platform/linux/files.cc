// Plain files: the configuration file (read), the event log (append) and files made
// whole at once (the TLS key and certificate).
#include <fcntl.h>
#include <signal.h>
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

int OpenFileForAppending(const char* path, int* handle, FileIdentity* identity) {
  // Looked at before the open: opening a device can itself do something (a serial
  // line raises its modem lines), and a FIFO without a reader would wait.
  struct stat info;
  if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    identity->kind = KindOf(info.st_mode);
    return kNotRegularFile;
  }
  // Read access too, where it is granted, to see how the file ends.
  int fd = -1;
  for (int access : {O_RDWR, O_WRONLY}) {
    fd = RetryOnInterrupt([&] {
      return open(path, access | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0644);
    });
    if (fd >= 0 || errno != EACCES) break;
  }
  if (fd < 0) return LastError();
  // The path may have been replaced since it was looked at.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    identity->kind = KindOf(info.st_mode);
    close(fd);
    return kNotRegularFile;
  }
  (void)fcntl(fd, F_SETFL, O_APPEND);  // A regular file: nothing to wait for anyway.
  identity->device = info.st_dev;
  identity->inode = info.st_ino;
  identity->size = static_cast<uint64_t>(info.st_size);
  char last = '\n';
  identity->ends_inside_line =
      info.st_size > 0 && pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
  *handle = fd;
  return 0;
}

int WriteToFile(int handle, std::string_view bytes, size_t* written) {
  *written = 0;
  while (*written < bytes.size()) {
    ssize_t n = RetryOnInterrupt(
        [&] { return write(handle, bytes.data() + *written, bytes.size() - *written); });
    if (n < 0) return LastError();
    if (n == 0) return EIO;
    *written += static_cast<size_t>(n);
  }
  return 0;
}

void IgnoreFileSizeLimitSignal() { signal(SIGXFSZ, SIG_IGN); }

bool FileReadableByOthers(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

int CreateFileAtomically(const std::string& path, std::string_view bytes, uint32_t mode) {
  std::string temporary = path + ".new";
  // A stale one is what an interrupted earlier attempt left; a link is removed, not
  // followed.
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT) return LastError();
  int fd = RetryOnInterrupt([&] {
    return open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(mode & 0777));
  });
  if (fd < 0) return LastError();
  int result = WriteFully(fd, bytes.data(), bytes.size());
  if (result == 0 && fsync(fd) != 0) result = LastError();
  if (close(fd) != 0 && result == 0) result = LastError();
  // link() never replaces: a file that appeared meanwhile stays as it is.
  if (result == 0 && link(temporary.c_str(), path.c_str()) != 0) result = LastError();
  (void)unlink(temporary.c_str());  // gone either way; a leftover is removed next time
  return result;
}
