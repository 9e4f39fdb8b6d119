/*
 * Runs the UPS protocol functions against a simulated UPS and checks their results, the bytes the
 * simulator received and the log file. SetUp opens the simulator's device as the port, which
 * UpsTransact and ShutdownUps then use without being handed it. A transaction gives 0 for a
 * complete line, -1 when no CR LF came in time, or an errno value when the device failed.
 * Simulator settings and its record of received bytes last through a test, so the order of steps
 * and table rows counts.
 */
#include "ups/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "config/settings.h"
#include "gtest/gtest.h"
#include "log/log_texts.h"
#include "tests/test_support.h"
#include "ups/serial_port.h"
#include "ups/ups_line.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class ProtocolTest : public testing::Test {
 protected:
  void SetUp() override {
    UseTestSettings(dir_.File("TERNOX.LOG"));
    ASSERT_EQ(OpenUpsPort(ByteString(ups_.device())), 0);
  }
  std::vector<std::string> LogTexts() { return FileLines(dir_.File("TERNOX.LOG"), true); }

  // One transaction; its result, reply and duration.
  int32_t Transact(const char* command, ByteString* reply, milliseconds* took = nullptr) {
    auto start = Clock::now();
    int32_t result = UpsTransact(command, reply);
    if (took != nullptr)
      *took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return result;
  }

  ScopedTempDir dir_;
  SimulatedUps ups_;
};

TEST_F(ProtocolTest, RepliesAndTheirCollection) {
  // Rows build on each other: "split 0" and "no-lf off" undo earlier rows, and "reply S" without a
  // text brings back the normal answer. The alert characters ! $ % + ? are dropped wherever they
  // stand in a reply, but case is kept.
  static const struct {
    const char* setup;
    const char* command;
    const char* reply;
  } kCases[] = {
      {"", "Y", "SM"},
      {"status 10", "Q", "10"},
      {"split 1", "S", "OK"},
      {"split 0\nreply S !OK", "S", "OK"},
      {"reply S O$K", "S", "OK"},
      {"reply S OK%", "S", "OK"},
      {"reply S +O?K!", "S", "OK"},
      {"alert !$%+?", "S", "OK"},
      {"alert\nno-lf on\nreply S OK\\r?\\n", "S", "OK"},  // dropped between CR and LF
      {"no-lf off\nreply S \"\"", "S", ""},               // CR LF alone: an empty reply
      {"reply S ok", "S", "ok"},
      {"reply S", "S", "OK"},
  };
  for (const auto& c : kCases) {
    ups_.Do(c.setup);
    ByteString reply;
    EXPECT_EQ(Transact(c.command, &reply), 0) << c.setup;
    EXPECT_EQ(reply.str(), c.reply) << c.setup;
  }
}

TEST_F(ProtocolTest, LinesWithoutCrLfTimeOut) {
  // "answer" ends the silence of the first row, while "no-lf on" stays in force for the rows after
  // it.
  static const char* const kSetups[] = {
      "silent",
      "answer\nno-lf on",  // "OK" CR
      "reply S OK\\n",     // "OK" LF CR
      "reply S garbage",   // still CR only
  };
  for (const char* setup : kSetups) {
    ups_.Do(setup);
    ByteString reply;
    milliseconds took;
    EXPECT_EQ(Transact("S", &reply, &took), -1) << setup;
    EXPECT_GE(took, milliseconds(2000)) << setup;
    EXPECT_LE(took, milliseconds(2900)) << setup;  // 2000 + one read time-out, under load
  }
}

TEST_F(ProtocolTest, EndlessLineKeeps255Bytes) {
  ups_.Do("no-lf on\nreply Y " + std::string(300, 'x'));
  ByteString reply;
  // No line end ever comes, so the result is a time-out, yet the first 255 of the 300 bytes are
  // kept.
  EXPECT_EQ(Transact("Y", &reply), -1);
  EXPECT_EQ(reply.view(), std::string(255, 'x'));
}

TEST_F(ProtocolTest, StaleBytesAreFlushedBeforeTheCommand) {
  ups_.Do("send 10\\r\\nstale");
  int count = 0;
  // All 9 bytes ("10", CR, LF, "stale") must be waiting in the port first; any that came after the
  // flush would end up in the reply.
  ASSERT_TRUE(WaitUntil([&] { return PortInputCount(&count) == 0 && count == 9; }));
  ByteString reply;
  EXPECT_EQ(Transact("Y", &reply), 0);
  EXPECT_EQ(reply, "SM");
  EXPECT_EQ(ups_.Received(), "Y");  // the command bytes alone
}

TEST_F(ProtocolTest, VanishedDeviceIsAnErrorNotASpin) {
  ups_.Stop();
  ByteString reply;
  milliseconds took;
  int32_t result = Transact("Y", &reply, &took);
  EXPECT_EQ(result, EIO);
  // Well below the 2000 ms reply time-out, so the error was returned at once and not after waiting
  // for an answer.
  EXPECT_LT(took, milliseconds(1000));
}

TEST_F(ProtocolTest, ShutdownAcceptedAtOnce) {
  ShutdownUps();
  EXPECT_EQ(ups_.Received(), "S");
  EXPECT_FALSE(FileExists(dir_.File("TERNOX.LOG")));

  Settings.HARD_SHUTDOWN = true;
  ShutdownUps();
  // The record still holds the "S" of the first call; the hard shutdown added only "KK".
  EXPECT_EQ(ups_.Received(), "SKK");
  EXPECT_FALSE(FileExists(dir_.File("TERNOX.LOG")));
}

TEST_F(ProtocolTest, ShutdownRefusedTriesThreeTimes) {
  static const char* const kRefusals[] = {"reply S ok", "reply S \\sOK"};
  for (const char* refusal : kRefusals) {
    ups_.Do(refusal);
    // Received bytes add up over the rows, so only the difference belongs to this refusal.
    size_t before = ups_.CountReceived('S');
    unlink(dir_.File("TERNOX.LOG").c_str());
    ShutdownUps();
    EXPECT_EQ(ups_.CountReceived('S') - before, 3u) << refusal;
    EXPECT_EQ(LogTexts(), std::vector<std::string>{
                              kLogUpsShutdownFailed});
  }
}

TEST_F(ProtocolTest, HardShutdownNotAcceptedFallsBackToS) {
  static const struct {
    const char* setup;
    milliseconds shortest, longest;
  } kCases[] = {
      // 7 x (2000 + one read time-out), under load.
      {"silent", milliseconds(14000), milliseconds(19500)},
      // Only the reply to the second "K" of a try counts.
      {"answer\nfirst-k OK\nreply K no\nreply S no", milliseconds(0), milliseconds(2000)},
  };
  Settings.HARD_SHUTDOWN = true;
  for (const auto& c : kCases) {
    ups_.Do(c.setup);
    size_t before = ups_.Received().size();
    unlink(dir_.File("TERNOX.LOG").c_str());
    auto start = Clock::now();
    ShutdownUps();
    auto took = Clock::now() - start;
    // Two tries of "K" twice, then three of "S". In the silent case each of the 7 commands waits
    // out its time-out, hence at least 7 x 2000 = 14000 ms; in the other the refusals come at
    // once.
    EXPECT_EQ(ups_.Received().substr(before), "KKKKSSS") << c.setup;
    EXPECT_EQ(LogTexts(),
              (std::vector<std::string>{
                  kLogHardShutdownFailed,
                  kLogUpsShutdownFailed}))
        << c.setup;
    EXPECT_GE(took, c.shortest) << c.setup;
    EXPECT_LE(took, c.longest) << c.setup;
  }
}

}  // namespace
