#include "fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

std::string InMemoryFile(const char* bytes, size_t size) {
  static int fd = -1;
  if (fd < 0) fd = memfd_create("ternox-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  size_t written = 0;
  while (written < size) {
    ssize_t n = pwrite(fd, bytes + written, size - written, static_cast<off_t>(written));
    FUZZ_CHECK(n > 0);
    written += static_cast<size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}
