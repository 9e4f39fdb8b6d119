/* Counts the heap allocations of the process it is preloaded into, for the
 * benchmark. The count lives in the first 8 bytes of the file named by
 * TERNOX_BENCH_ALLOC_FILE, shared with the benchmark through the page cache; the
 * file's descriptor is closed at once. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* block);

static uint64_t* counter;

__attribute__((constructor)) static void OpenCounter(void) {
  const char* path = getenv("TERNOX_BENCH_ALLOC_FILE");
  if (path == NULL) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, 4096) == 0) {
    void* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page != MAP_FAILED) counter = page;
  }
  close(fd);
}

static void Count(void) {
  if (counter != NULL) __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  Count();
  return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  void* block = __libc_memalign(alignment, size);
  if (block == NULL) return 12; /* ENOMEM */
  *out = block;
  return 0;
}
void free(void* block) { __libc_free(block); }
