/*
 * Checks how the config reader cuts a file into lines, counts them and reports its end or a
 * failure. ReadAll takes a reader from open to close and checks the end-of-file rules on the way,
 * so the tests on line ends and buffer edges just compare the outcome. The other tests drive the
 * reader by hand, since they look into its buffer or expect an error.
 */
#include "config/config_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_support.h"

namespace {

struct ReadOutcome {
  std::vector<std::string> lines;
  int32_t line_number;
};

ReadOutcome ReadAll(const std::string& path) {
  ConfigReader* reader = nullptr;
  EXPECT_EQ(OpenConfigReader(&reader, ByteString(path)), 0);
  ReadOutcome outcome{{}, 0};
  if (reader == nullptr) return outcome;
  ByteString line;
  int32_t code;
  while ((code = ReadConfigLine(reader, &line)) == 0) {
    outcome.lines.push_back(line.str());
    // Stops a reader that never reports the end; the code is still 0 then, so the check after the
    // loop fails.
    if (outcome.lines.size() > 100000) break;
  }
  EXPECT_EQ(code, kConfigEndOfFile);
  EXPECT_EQ(ReadConfigLine(reader, &line), kConfigEndOfFile);  // and again
  EXPECT_EQ(TakeConfigError(reader), kConfigEndOfFile);
  // Taking the error also clears it: the first call gives end of file, the second 0.
  EXPECT_EQ(TakeConfigError(reader), 0);
  outcome.line_number = ConfigLineNumber(reader);
  CloseConfigReader(&reader);
  EXPECT_EQ(reader, nullptr);
  return outcome;
}

using Lines = std::vector<std::string>;

// CR LF and LF CR each end one line, while the same byte twice ends two. In A LF CR LF B, the
// first LF and the CR pair up and the second LF ends an empty line. Of 300 x's, 255 are kept and
// 45 dropped, and the line still counts once.
TEST(ConfigReaderTest, LineEnds) {
  static const struct {
    const char* label;
    std::string bytes;
    Lines lines;
  } kCases[] = {
      {"empty", "", {}},
      {"CR LF", "A\r\nB\r\n", {"A", "B"}},
      {"LF CR", "A\n\rB", {"A", "B"}},
      {"CR CR", "A\r\rB", {"A", "", "B"}},
      {"LF LF", "A\n\nB", {"A", "", "B"}},
      {"lone CR", "A\rB", {"A", "B"}},
      {"lone LF", "A\nB\n", {"A", "B"}},
      {"no line end", "A", {"A"}},
      {"only CR LF", "\r\n", {""}},
      {"CR LF CR LF", "\r\n\r\n", {"", ""}},
      {"LF CR LF", "A\n\r\nB", {"A", "", "B"}},
      {"Ctrl-Z and NUL kept", std::string("A\0B\x1a", 4), {std::string("A\0B\x1a", 4)}},
      {"long line", std::string(300, 'x') + "\r\nB", {std::string(255, 'x'), "B"}},
  };
  for (const auto& c : kCases) {
    ScopedTempDir dir;
    WriteWholeFile(dir.File("f"), c.bytes);
    ReadOutcome outcome = ReadAll(dir.File("f"));
    EXPECT_EQ(outcome.lines, c.lines) << c.label;
    EXPECT_EQ(outcome.line_number, static_cast<int32_t>(c.lines.size())) << c.label;
  }
}

TEST(ConfigReaderTest, LineEndSplitAcrossTwoReads) {
  // A CR as byte 65,536 and an LF as byte 65,537: one line end.
  std::string first(65535, 'a');
  ScopedTempDir dir;
  WriteWholeFile(dir.File("f"), first + "\r\nB\r\n");
  ReadOutcome outcome = ReadAll(dir.File("f"));
  ASSERT_EQ(outcome.lines.size(), 2u);
  EXPECT_EQ(outcome.lines[0], std::string(255, 'a'));
  EXPECT_EQ(outcome.lines[1], "B");

  // A line end as the very last byte of a full buffer adds no empty line.
  WriteWholeFile(dir.File("g"), std::string(65535, 'b') + "\n");
  EXPECT_EQ(ReadAll(dir.File("g")).lines, Lines{std::string(255, 'b')});

  // A line that runs over the buffer boundary keeps its bytes in order.
  std::string lines;
  while (lines.size() < 65530) lines += "0123456789\r\n";
  // 5,461 lines of 12 bytes make 65,532, so the boundary at 65,536 falls right after "tail".
  lines += "tail-of-file";
  WriteWholeFile(dir.File("h"), lines);
  ReadOutcome many = ReadAll(dir.File("h"));
  EXPECT_EQ(many.lines.back(), "tail-of-file");
  for (size_t i = 0; i + 1 < many.lines.size(); ++i)
    ASSERT_EQ(many.lines[i], "0123456789");
}

TEST(ConfigReaderTest, FileUpTo64KiBArrivesWithOneRead) {
  ScopedTempDir dir;
  WriteWholeFile(dir.File("f"), "A\r\n" + std::string(65533, 'z'));
  ConfigReader* reader = nullptr;
  ASSERT_EQ(OpenConfigReader(&reader, ByteString(dir.File("f"))), 0);
  ByteString line;
  ASSERT_EQ(ReadConfigLine(reader, &line), 0);
  EXPECT_EQ(line, "A");
  // Only the 3 bytes of the first line are used up, yet position and remaining count add up to the
  // whole 65,536-byte file.
  EXPECT_EQ(reader->bufferPos + reader->bufferCount, 65536);
  CloseConfigReader(&reader);
}

TEST(ConfigReaderTest, OpenFailures) {
  ScopedTempDir dir;
  // Starts from a non-null pointer, so that the null below must come from the failed open.
  ConfigReader* reader = reinterpret_cast<ConfigReader*>(1);
  EXPECT_EQ(OpenConfigReader(&reader, ByteString(dir.File("missing"))), ENOENT);
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(OpenConfigReader(&reader, ByteString(dir.path())), EISDIR);
  EXPECT_EQ(reader, nullptr);
}

TEST(ConfigReaderTest, FailedReadsAdvanceTheLineNumber) {
  // Reading a process's memory at offset 0 fails every time.
  ConfigReader* reader = nullptr;
  ASSERT_EQ(OpenConfigReader(&reader, "/proc/self/mem"), 0);
  ByteString line;
  int32_t code = ReadConfigLine(reader, &line);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, kConfigEndOfFile);
  EXPECT_NE(code, kConfigNoSeparator);
  // The failed read counts as a line, and its code stays stored until it is taken.
  EXPECT_EQ(ConfigLineNumber(reader), 1);
  EXPECT_EQ(TakeConfigError(reader), code);
  CloseConfigReader(&reader);
}

}  // namespace
