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

TEST(FuzzCorpusTest, ConfigFile) {
  ScopedTempDir dir;
  // Declared after dir and so destroyed first, while the directory still exists.
  CapturedStdout quiet(dir.File("stdout"));
  RunCorpus("config_file", FuzzConfigFile);
}
TEST(FuzzCorpusTest, LineReader) { RunCorpus("line_reader", FuzzLineReader); }
TEST(FuzzCorpusTest, Reply) { RunCorpus("reply", FuzzReply); }
TEST(FuzzCorpusTest, CommandLine) { RunCorpus("command_line", FuzzCommandLine); }
TEST(FuzzCorpusTest, ControlDatagram) {
  RunCorpus("control_datagram", FuzzControlDatagram);
}
TEST(FuzzCorpusTest, ServerReply) { RunCorpus("server_reply", FuzzServerReply); }
TEST(FuzzCorpusTest, RequestLine) { RunCorpus("request_line", FuzzRequestLine); }
TEST(FuzzCorpusTest, ServerMessage) { RunCorpus("server_message", FuzzServerMessage); }
TEST(FuzzCorpusTest, ServerChannel) { RunCorpus("server_channel", FuzzServerChannel); }

}  // namespace
