// Plain files: the configuration file (read), the event log (append) with what
// makes a log file one this process may trust with its lines, and files made whole
// at once (the TLS key and certificate).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/linux/owned_fd.h"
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
  OwnedFd file(RetryOnInterrupt(
      [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!file.valid()) return LastError();
  if (fstat(file.get(), &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode)) return Refuse(info.st_mode, not_regular);
  // O_NONBLOCK was only for the open; a regular file reads the same either way.
  (void)fcntl(file.get(), F_SETFL, fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  *handle = file.Release();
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

// The directory of `path` opened for looking into (O_PATH), and where the file's
// name begins in `path`. Links among the directories are followed; the file's own
// name is never.
static int OpenDirectoryOf(const char* path, int* directory, const char** name) {
  const char* slash = std::strrchr(path, '/');
  char place[PATH_MAX];
  if (slash == nullptr) {
    std::strcpy(place, ".");
    *name = path;
  } else {
    size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof place) return ENAMETOOLONG;
    std::memcpy(place, path, length);
    place[length] = '\0';
    *name = slash + 1;
  }
  if (**name == '\0') *name = ".";  // "dir/": the directory itself, refused below
  int fd = RetryOnInterrupt(
      [&] { return open(place, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  *directory = fd;
  return 0;
}

static bool OwnedByUs(uid_t owner) { return owner == 0 || owner == geteuid(); }

// The refusals that need no open: a directory open to others, something other
// than a regular file, a file of another user. 0 also when the file is missing.
static int JudgePlace(int directory, const char* name, FileIdentity* identity) {
  struct stat info;
  if (fstat(directory, &info) != 0) return LastError();
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
    return kDirectoryOpenToOthers;
  // Its owner could put another file, or a link, in the file's place as well.
  if (!OwnedByUs(info.st_uid)) {
    identity->owner = info.st_uid;
    return kDirectoryOfAnotherUser;
  }
  // Looked at before the open: opening a device can itself do something (a serial
  // line raises its modem lines), and a FIFO without a reader would wait.
  if (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISLNK(info.st_mode)) {
    identity->kind = "a symbolic link";
    return kNotRegularFile;
  }
  if (!S_ISREG(info.st_mode)) {
    identity->kind = KindOf(info.st_mode);
    return kNotRegularFile;
  }
  if (!OwnedByUs(info.st_uid)) {
    identity->owner = info.st_uid;
    return kOwnedByAnotherUser;
  }
  return 0;
}

int ExamineFileForAppending(const char* path, FileIdentity* identity) {
  int directory = -1;
  const char* name = nullptr;
  if (OpenDirectoryOf(path, &directory, &name) != 0) return 0;
  int result = JudgePlace(directory, name, identity);
  close(directory);  // only looked into
  bool refused = result == kNotRegularFile || result == kOwnedByAnotherUser ||
                 result == kDirectoryOpenToOthers || result == kDirectoryOfAnotherUser;
  return refused ? result : 0;
}

int OpenFileForAppending(const char* path, int* handle, FileIdentity* identity) {
  int opened_directory = -1;
  const char* name = nullptr;
  if (int error = OpenDirectoryOf(path, &opened_directory, &name)) return error;
  OwnedFd directory(opened_directory);  // only looked into
  if (int refused = JudgePlace(directory.get(), name, identity)) return refused;
  // Read access too, where it is granted, to see how the file ends.
  int fd = -1;
  for (int access : {O_RDWR, O_WRONLY}) {
    fd = RetryOnInterrupt([&] {
      return openat(directory.get(), name,
                    access | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                        O_CLOEXEC,
                    0644);
    });
    if (fd >= 0 || errno != EACCES) break;
  }
  int error = fd < 0 ? errno : 0;
  directory.Reset();
  if (error == ELOOP) {  // a link put there since it was looked at
    identity->kind = "a symbolic link";
    return kNotRegularFile;
  }
  if (fd < 0) return error != 0 ? error : EIO;
  // The name may have been given to another file since it was looked at.
  struct stat info;
  int refused = 0;
  if (fstat(fd, &info) != 0) {
    refused = LastError();
  } else if (!S_ISREG(info.st_mode)) {
    identity->kind = KindOf(info.st_mode);
    refused = kNotRegularFile;
  } else if (!OwnedByUs(info.st_uid)) {
    identity->owner = info.st_uid;
    refused = kOwnedByAnotherUser;
  }
  if (refused != 0) {
    close(fd);
    return refused;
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
