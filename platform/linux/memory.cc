// What the daemon keeps mapped once it runs.
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {

int ReleaseReadOnlySegments(dl_phdr_info* object, size_t, void*) {
  // The vDSO is the kernel's own page, not a file's.
  if (std::strstr(object->dlpi_name, "linux-vdso") != nullptr) return 0;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    // A writable segment holds the data and, behind its read-only guard, the
    // relocated pointers: private copies that dropping would undo.
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    uintptr_t start = object->dlpi_addr + segment.p_vaddr;
    uintptr_t end = start + segment.p_memsz;
    start &= ~(page - 1);
    end = (end + page - 1) & ~(page - 1);
    // Unchanged file pages are simply mapped again when touched. Any failure
    // (a locked range, for one) leaves the mapping as it was, which is harmless.
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void ReleaseReadOnlyPages() { dl_iterate_phdr(ReleaseReadOnlySegments, nullptr); }
