/*
 * Checks the event log from line text to file and console, by writing events and comparing the
 * exact bytes that arrive. The fixture gives each test its own log file and a fixed clock, so
 * whole lines, stamp included, can be compared. The settings and the clock are state of the whole
 * process, and tests change them midway to reach other cases. One test returns to the real clock
 * and moves the time zone instead.
 */
#include "log/event_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "config/settings.h"
#include "gtest/gtest.h"
#include "log/log_texts.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// Day, month, hour, minute and second all have one digit, so a stamp that lacks zero padding shows
// at once.
LocalDateTime March7th2001() { return LocalDateTime{2001, 3, 7, 9, 5, 3}; }
LocalDateTime FarFuture() { return LocalDateTime{12345, 12, 31, 23, 59, 58}; }

class EventLogTest : public testing::Test {
 protected:
  void SetUp() override {
    UseTestSettings(dir_.File("TERNOX.LOG"));
    SetClockForTesting(March7th2001);
  }
  // The replaced clock outlives the fixture object, so it is handed back here; nullptr selects the
  // real clock.
  void TearDown() override { SetClockForTesting(nullptr); }
  std::string Log() { return ReadWholeFile(dir_.File("TERNOX.LOG")); }
  ScopedTempDir dir_;
};

TEST_F(EventLogTest, LineLayout) {
  LogEvent(kLogOnBattery);
  EXPECT_EQ(Log(), "07/03/2001 09:05:03 UPS on battery\r\n");
  // 20 bytes of stamp with its trailing space, 14 of text and 2 of line end.
  EXPECT_EQ(Log().size(), 36u);
}

// A line holds at most 255 bytes: 20 of stamp, 233 of text and 2 of line end. The cases 233 and
// 234 sit on either side of that limit, and the cut takes text, never the line end.
TEST_F(EventLogTest, LongTextsAreCutSoThatEveryLineEnds) {
  static const struct {
    size_t text_length;
    size_t kept;
  } kCases[] = {{0, 0}, {233, 233}, {234, 233}, {235, 233}, {255, 233}};
  for (const auto& c : kCases) {
    std::string text(c.text_length, 'x');
    ByteString line = LogLine(ByteString(text));
    EXPECT_EQ(line.view(), "07/03/2001 09:05:03 " + std::string(c.kept, 'x') + "\r\n")
        << c.text_length;
  }
  LogEvent(ByteString(std::string(240, 'a')));
  LogEvent("next");
  // Had the first line lost its end, "next" would run on in it and one line would come back
  // instead of two.
  std::vector<std::string> lines = FileLines(dir_.File("TERNOX.LOG"), true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(233, 'a'));
  EXPECT_EQ(lines[1], "next");
}

TEST_F(EventLogTest, FiveDigitYearIsNotCut) {
  SetClockForTesting(FarFuture);
  EXPECT_EQ(DateText(), "31/12/12345");
  EXPECT_EQ(TimeText(), "23:59:58");
  // The width is a minimum: text that is already longer comes back whole.
  EXPECT_EQ(PadLeft("12345", '0', 4), "12345");
  EXPECT_EQ(PadLeft("7", '0', 4), "0007");
  EXPECT_EQ(PadLeft("", '*', 3), "***");
}

// The stamp `format` of the local time read now, as strftime writes it.
std::string LocalStamp(const char* format) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  // strftime returns the length it wrote, and the buffer is filled before the string is built from
  // it.
  return std::string(text, strftime(text, sizeof text, format, &local));
}

TEST_F(EventLogTest, RealClockGivesTheLocalDateAndTime) {
  SetClockForTesting(nullptr);
  // Copied, because setenv may invalidate what getenv returned; had_tz tells an unset TZ from an
  // empty one.
  std::string saved_tz = getenv("TZ") != nullptr ? getenv("TZ") : "";
  bool had_tz = getenv("TZ") != nullptr;
  // Zones far from UTC either way: a stamp of UTC time would show in the hour.
  for (const char* zone : {"UTC0", "EAST-13", "WEST+11"}) {
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
    tzset();
    unlink(dir_.File("TERNOX.LOG").c_str());
    // The clock is read around the line, so a second or a day that turns while it
    // is written gives one of the two readings, never a false failure.
    std::string date_before = LocalStamp("%d/%m/%Y");
    std::string time_before = LocalStamp("%H:%M:%S");
    LogEvent("now");
    std::string date_after = LocalStamp("%d/%m/%Y");
    std::string time_after = LocalStamp("%H:%M:%S");
    std::string line = Log();
    // 19 bytes of stamp and 6 of " now\r\n"; the length is checked first because the substr calls
    // below rely on it.
    if (line.size() != 25u) {  // go on to restore TZ
      ADD_FAILURE() << zone << ": " << line;
      continue;
    }
    std::string date = line.substr(0, 10);
    std::string clock_time = line.substr(11, 8);
    EXPECT_TRUE(date == date_before || date == date_after)
        << zone << ": " << line << " between " << date_before << " and " << date_after;
    EXPECT_TRUE(clock_time == time_before || clock_time == time_after)
        << zone << ": " << line << " between " << time_before << " and " << time_after;
    EXPECT_EQ(line.substr(19), " now\r\n") << zone;
  }
  if (had_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// INT32_MIN is the edge case: its magnitude does not fit in an int32_t, so plain negation would
// overflow.
TEST(NumberTextTest, Values) {
  static const struct {
    int32_t value;
    const char* text;
  } kCases[] = {{0, "0"},
                {-5, "-5"},
                {42, "42"},
                {2147483647, "2147483647"},
                {INT32_MIN, "-2147483648"}};
  for (const auto& c : kCases) EXPECT_EQ(NumberText(c.value), c.text) << c.value;
}

TEST_F(EventLogTest, FileIsCreatedAppendedAndRecreated) {
  WriteWholeFile(dir_.File("TERNOX.LOG"), "earlier content\r\n");
  LogEvent("one");
  LogEvent("two");
  EXPECT_EQ(Log(),
            "earlier content\r\n07/03/2001 09:05:03 one\r\n07/03/2001 09:05:03 two\r\n");
  // With the file gone, the next event must create it again under its name, so a log moved away
  // between two events does not swallow later lines.
  unlink(dir_.File("TERNOX.LOG").c_str());
  LogEvent("three");
  EXPECT_EQ(Log(), "07/03/2001 09:05:03 three\r\n");
}

TEST_F(EventLogTest, UnwritableLogLosesTheLineQuietly) {
  Settings.LOG_NAME = dir_.File("missing/TERNOX.LOG");
  LogEvent("lost");  // must simply return
  EXPECT_FALSE(FileExists(dir_.File("missing")));
  Settings.LOG_NAME = dir_.path();  // a directory
  LogEvent("lost");

  // The skip leaves the test here, after the two cases that hold for root as well.
  if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  Settings.LOG_NAME = dir_.File("TERNOX.LOG");
  WriteWholeFile(dir_.File("TERNOX.LOG"), "kept\r\n");
  chmod(dir_.File("TERNOX.LOG").c_str(), 0444);
  LogEvent("lost");
  EXPECT_EQ(Log(), "kept\r\n");
}

TEST_F(EventLogTest, ConsoleCopyEqualsFileLineUnlessQuiet) {
  Settings.QUIET = false;
  {
    // The block ends the capture before its file is read.
    CapturedStdout capture(dir_.File("stdout"));
    LogEvent(kLogLinkEstablished);
  }
  EXPECT_EQ(ReadWholeFile(dir_.File("stdout")), Log());
  EXPECT_EQ(Log(), "07/03/2001 09:05:03 Communication established\r\n");

  Settings.QUIET = true;
  {
    CapturedStdout capture(dir_.File("stdout"));
    LogEvent("quiet one");
  }
  EXPECT_EQ(ReadWholeFile(dir_.File("stdout")), "");
  EXPECT_NE(Log().find("quiet one"), std::string::npos);
}

TEST_F(EventLogTest, EmptyLogNameWritesConsoleOnly) {
  Settings.QUIET = false;
  Settings.LOG_NAME = "";
  // Standard input is a file here; it must stay untouched.
  WriteWholeFile(dir_.File("stdin"), "");
  int saved_stdin = dup(0);
  // Opened for writing too, so that a line sent to descriptor 0 by mistake would land in the file
  // and be seen.
  int input = open(dir_.File("stdin").c_str(), O_RDWR);
  dup2(input, 0);
  close(input);
  {
    CapturedStdout capture(dir_.File("stdout"));
    LogEvent("console only");
  }
  dup2(saved_stdin, 0);
  close(saved_stdin);
  EXPECT_EQ(ReadWholeFile(dir_.File("stdout")), "07/03/2001 09:05:03 console only\r\n");
  EXPECT_EQ(ReadWholeFile(dir_.File("stdin")), "");
}

}  // namespace
