/*
 * Turns a fuzz input into a file that path-taking code can open, and judges reply lines by how
 * they begin. One descriptor serves the whole process and each call overwrites its contents, so a
 * reader must finish before the next call.
 */
#include "fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

std::string InMemoryFile(const char* bytes, size_t size) {
  static int fd = -1;
  if (fd < 0) fd = memfd_create("ternox-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  // The file outlives each call, so without this cut a shorter input would keep the tail of a
  // longer one.
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  size_t written = 0;
  while (written < size) {
    ssize_t n = pwrite(fd, bytes + written, size - written, static_cast<off_t>(written));
    FUZZ_CHECK(n > 0);
    written += static_cast<size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

bool KnownReply(std::string_view line, std::string_view ups) {
  std::string name(ups);
  // Only the start is compared: "ERR " accepts whatever follows, while "VAR " must also carry the
  // UPS name.
  const std::string kForms[] = {"OK",
                                "ERR ",
                                "VAR " + name + " ",
                                "BEGIN LIST ",
                                "END LIST ",
                                "UPS " + name + " ",
                                "CLIENT " + name,
                                "DESC " + name + " ",
                                "TYPE " + name + " ",
                                "UPSDESC " + name,
                                "NUMLOGINS " + name + " ",
                                "NUMATTACH " + name + " ",
                                "CMDDESC " + name + " ",
                                "OFF",
                                "1.3",
                                "Ternox ",
                                "Commands: "};
  for (const std::string& form : kForms) {
    if (line.substr(0, form.size()) == form) return true;
  }
  return false;
}
