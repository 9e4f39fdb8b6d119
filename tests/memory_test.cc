// Letting go of the code pages that code run once has mapped: the mappings shrink,
// and everything the program holds (code, constants, relocated pointers, data) is
// still there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// Pointers the loader relocates at start: they live in the read-only-after-start
// part of the writable segment, which must survive the release.
const char* const kRelocatedNames[] = {"healthy", "silent", "lost"};

// Written at run time: private copies that must survive too.
int counter = 0;

struct CodeMapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The executable mapping of this test program (the one holding this function).
CodeMapping ThisProgramsCode() {
  const uintptr_t here = reinterpret_cast<uintptr_t>(&ThisProgramsCode);
  CodeMapping code;
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return code;
  char line[512];
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (here >= start && here < end && std::strcmp(perms, "r-xp") == 0) {
      code = {start, end};
      break;
    }
  }
  fclose(maps);
  return code;
}

// Resident KiB of the mapping that begins at `start`, from /proc/self/smaps.
long ResidentKiB(uintptr_t start) {
  char prefix[32];
  snprintf(prefix, sizeof prefix, "%lx-", static_cast<unsigned long>(start));
  std::string smaps = ReadWholeFile("/proc/self/smaps");
  size_t at = smaps.find(prefix);
  if (at == std::string::npos || (at != 0 && smaps[at - 1] != '\n')) return -1;
  size_t rss = smaps.find("\nRss:", at);
  if (rss == std::string::npos) return -1;
  return std::strtol(smaps.c_str() + rss + 5, nullptr, 10);
}

int Twice(int value) { return value * 2; }

TEST(ReleaseReadOnlyPages, UnmapsCodePagesAndKeepsEverythingTheProgramHolds) {
  CodeMapping code = ThisProgramsCode();
  ASSERT_NE(code.start, 0u);
  const long page = sysconf(_SC_PAGESIZE);
  // Map every page of the code, as a long start-up would.
  unsigned sum = 0;
  for (uintptr_t at = code.start; at < code.end; at += page) {
    sum += *reinterpret_cast<const volatile unsigned char*>(at);
  }
  (void)sum;
  long code_kib = static_cast<long>((code.end - code.start) / 1024);
  long before = ResidentKiB(code.start);
  ASSERT_GT(code_kib, 1024) << "the test program's code is too small to tell";
  ASSERT_GT(before, code_kib * 9 / 10);
  counter = 41;

  ReleaseReadOnlyPages();

  // What runs from here on maps a few pages again, far from all of them.
  long after = ResidentKiB(code.start);
  EXPECT_GE(after, 0);
  EXPECT_LT(after, before / 2) << "before " << before << " KiB, after " << after;
  EXPECT_STREQ(kRelocatedNames[1], "silent");
  EXPECT_EQ(++counter, 42);
  int (*volatile twice)(int) = &Twice;
  EXPECT_EQ(twice(21), 42);
  EXPECT_EQ(std::string("still ") + "working", "still working");
}

}  // namespace
