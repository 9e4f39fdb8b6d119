// Loading a shared module of the program's own (the TLS module) into the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/linux/retry.h"
#include "platform/platform.h"

int LoadProgramModule(const std::string& path, const char* entry_name, void** entry,
                      std::string* problem) {
  *entry = nullptr;
  // The file is judged and loaded through one descriptor, so that what is loaded
  // is what was judged.
  int fd = RetryOnInterrupt(
      [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  if (fd < 0) {
    int error = LastError();
    *problem = DescribeError(error);
    return error;
  }
  struct stat info;
  int result = 0;
  if (fstat(fd, &info) != 0) {
    result = LastError();
    *problem = DescribeError(result);
  } else if (!S_ISREG(info.st_mode)) {
    result = EINVAL;
    *problem = "not a regular file";
  } else if ((info.st_uid != 0 && info.st_uid != geteuid()) ||
             (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Code run by root must be root's alone.
    result = EPERM;
    *problem = "refused: owned by uid " + std::to_string(info.st_uid) + ", mode " +
               std::to_string((info.st_mode >> 6) & 7) +
               std::to_string((info.st_mode >> 3) & 7) + std::to_string(info.st_mode & 7);
  }
  void* module = nullptr;
  if (result == 0) {
    std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    module = dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = dlerror();
      result = ENOEXEC;
      *problem = why != nullptr ? why : "cannot be loaded";
    }
  }
  close(fd);  // read-only; the loader keeps its own mapping
  if (module == nullptr) return result;
  *entry = dlsym(module, entry_name);
  if (*entry == nullptr) {
    *problem = std::string("no ") + entry_name + " in it";
    return ENOEXEC;  // the module stays loaded: harmless, and never loaded twice
  }
  return 0;
}
