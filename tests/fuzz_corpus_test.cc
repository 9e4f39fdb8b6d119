// Every input of the fuzz corpus (seeds, and inputs that once crashed) through its
// target: what a fuzzer found stays found.
#include <filesystem>
#include <string>

#include "fuzz/targets.h"
#include "gtest/gtest.h"
#include "tests/test_support.h"

namespace {

// Hands each directory entry's bytes to the target in this process, in no fixed order, and drops
// the result: an input fails by crashing or by tripping a check. A missing directory makes the
// iterator throw, which fails the test too.
void RunCorpus(const std::string& name, int (*target)(const uint8_t*, size_t)) {
  std::filesystem::path directory = std::filesystem::path(FUZZ_CORPUS_DIR) / name;
  size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string bytes = ReadWholeFile(entry.path().string());
    // Lives until the end of this iteration, so a check that fails inside the target names the
    // input file.
    SCOPED_TRACE(entry.path().string());
    target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++inputs;
  }
  // Without this, an empty directory would pass with nothing run.
  EXPECT_GT(inputs, 0u) << "no corpus for " << name;
}

struct Target {
  const char* name;
  int (*function)(const uint8_t*, size_t);
};

#define TERNOX_TARGET_ROW(name, function) Target{#name, function},
const Target kTargets[] = {TERNOX_FUZZ_TARGETS(TERNOX_TARGET_ROW)};
#undef TERNOX_TARGET_ROW

class FuzzCorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpusTest, EveryInputRunsThrough) {
  ScopedTempDir dir;
  CapturedStdout quiet(dir.File("stdout"));  // the loader's console messages
  RunCorpus(GetParam().name, GetParam().function);
}

// A corpus without its row in fuzz/targets.h would never be run.
TEST(FuzzCorpusFoldersTest, EachBelongsToATarget) {
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
    std::string folder = entry.path().filename().string();
    bool known = false;
    for (const Target& target : kTargets) known = known || folder == target.name;
    EXPECT_TRUE(known) << "fuzz/corpus/" << folder << " has no row in fuzz/targets.h";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpusTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& target) {
                           return std::string(target.param.name);
                         });

}  // namespace
