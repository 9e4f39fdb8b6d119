// The link and power state machines, one poll outcome at a time.
#include "core/monitor.h"

#include <string>
#include <vector>

#include "config/settings.h"
#include "core/unknown_status.h"
#include "gtest/gtest.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "tests/test_support.h"

namespace {

using Texts = std::vector<std::string>;
// Stands for a poll that got no usable answer. The value itself is not special: the "absent" row
// also uses 5 and expects the same treatment.
constexpr int32_t kFail = -1;

// One outcome as TakePollResult receives it. A result of 0 means that a reply came, not that it
// was a good one: with the link down, {0, "sm"} still counts as a failure.
struct Poll {
  int32_t result;
  const char* reply;
};

// Polls are handed straight to the state machines, without a UPS or a monitor loop. Settings,
// Monitor and ShutdownTimerSem are globals, so state outlives a test unless SetUp resets it.
class MonitorTest : public testing::Test {
 protected:
  // The table tests call this again for each row. It leaves the log and hook files in place, which
  // is why those loops unlink them as well.
  void SetUp() override {
    UseTestSettings(dir_.File("log"));
    // Long enough not to run out during a test; tests that need the delay to end set a shorter one
    // afterwards.
    Settings.SHUTDOWN_DELAY = 600;
    // Each hook appends its own word to one shared file, so the file shows order and repeats, such
    // as NOPOWER twice.
    Settings.EXEC_NOPOWER = "echo NOPOWER >> " + dir_.File("hooks");
    Settings.EXEC_POWER = "echo POWER >> " + dir_.File("hooks");
    Settings.EXEC_CONNECTION_LOST = "echo LOST >> " + dir_.File("hooks");
    Settings.EXEC_CONNECTION_OK = "echo OK >> " + dir_.File("hooks");
    ResetMonitorState();
    // A row that ends on battery with a delay of 0 leaves the semaphore posted, and the next row
    // would then seem to have a delay running.
    ResetEventSemaphore(&ShutdownTimerSem);
  }
  // State carries over between calls, so a second Run continues where the first stopped.
  void Run(const std::vector<Poll>& polls) {
    for (const Poll& poll : polls) TakePollResult(poll.result, poll.reply);
  }
  // The second argument gives the lines without their date and time, so they compare equal to the
  // bare texts.
  Texts Log() { return FileLines(dir_.File("log"), true); }
  Texts Hooks() { return FileLines(dir_.File("hooks")); }
  ScopedTempDir dir_;
};

// While the link is undecided, two good or two bad outcomes settle it, even with an opposite one
// between them: SM, fail, SM is up, and fail, SM, fail is lost. Once up, a reply between two
// failures keeps the link. The first link event runs no hook.
TEST_F(MonitorTest, LinkStateMachine) {
  static const struct {
    const char* label;
    std::vector<Poll> polls;
    bool link_up;
    Texts log;
    Texts hooks;
  } kCases[] = {
      {"present", {{0, "SM"}, {0, "SM"}}, true, {kLogLinkEstablished}, {}},
      {"SM fail SM",
       {{0, "SM"}, {kFail, ""}, {0, "SM"}},
       true,
       {kLogLinkEstablished},
       {}},
      {"fail SM fail",
       {{kFail, ""}, {0, "SM"}, {kFail, ""}},
       false,
       {kLogLinkLost},
       {}},
      {"other reply counts as failure",
       {{0, "sm"}, {0, "SMX"}},
       false,
       {kLogLinkLost},
       {}},
      {"absent: lost once",
       {{kFail, ""}, {kFail, ""}, {kFail, ""}, {kFail, ""}, {5, ""}, {5, ""}},
       false,
       {kLogLinkLost},
       {}},
      {"absent then present",
       {{kFail, ""}, {kFail, ""}, {0, "SM"}, {0, "SM"}},
       true,
       {kLogLinkLost, kLogLinkEstablished},
       {"OK"}},
      {"up: one failure is forgiven",
       {{0, "SM"}, {0, "SM"}, {kFail, ""}, {0, "08"}, {kFail, ""}, {0, "50"}},
       true,
       {kLogLinkEstablished, "UPS status \"50\" not understood"},
       {}},
      {"up: two failures lose it",
       {{0, "SM"}, {0, "SM"}, {kFail, ""}, {kFail, ""}},
       false,
       {kLogLinkEstablished, kLogLinkLost},
       {"LOST"}},
      {"lost and back",
       {{0, "SM"},
        {0, "SM"},
        {kFail, ""},
        {kFail, ""},
        {0, "SM"},
        {kFail, ""},
        {0, "SM"}},
       true,
       {kLogLinkEstablished, kLogLinkLost, kLogLinkEstablished},
       {"LOST", "OK"}},
  };
  for (const auto& c : kCases) {
    // The framework calls SetUp once per test, not once per row.
    SetUp();
    unlink(dir_.File("log").c_str());
    unlink(dir_.File("hooks").c_str());
    Run(c.polls);
    EXPECT_EQ(Monitor.LinkUp, c.link_up) << c.label;
    EXPECT_EQ(Log(), c.log) << c.label;
    EXPECT_EQ(Hooks(), c.hooks) << c.label;
  }
}

TEST_F(MonitorTest, PowerStateMachine) {
  static const struct {
    const char* label;
    std::vector<Poll> polls;
    uint8_t power;
    bool delay_running;
    Texts log;
    Texts hooks;
  } kCases[] = {
      {"on line from the start", {{0, "08"}, {0, "08"}}, kOnLine, false, {}, {}},
      {"ignored replies",
       {{0, "50"}, {0, "18"}, {0, "08 "}, {0, ""}, {0, "1"}},
       kOnLine,
       false,
       {"UPS status \"50\" not understood", "UPS status \"18\" not understood",
        "UPS status \"08 \" not understood", "UPS status \"\" not understood",
        "UPS status \"1\" not understood"},
       {}},
      {"on battery",
       {{0, "10"}, {0, "10"}},
       kOnBattery,
       true,
       {kLogOnBattery},
       {"NOPOWER"}},
      {"and back",
       {{0, "10"}, {0, "08"}},
       kOnLine,
       false,
       {kLogOnBattery, kLogPowerRestored},
       {"NOPOWER", "POWER"}},
      {"boost cancels",
       {{0, "10"}, {0, "0C"}, {0, "0C"}},
       kBoost,
       false,
       {kLogOnBattery, kLogSmartBoost},
       {"NOPOWER"}},
      {"boost then on line runs EXEC_POWER",
       {{0, "0C"}, {0, "08"}},
       kOnLine,
       false,
       {kLogSmartBoost, kLogPowerRestored},
       {"POWER"}},
      {"boost then battery restarts",
       {{0, "10"}, {0, "0C"}, {0, "10"}},
       kOnBattery,
       true,
       {kLogOnBattery, kLogSmartBoost, kLogOnBattery},
       {"NOPOWER", "NOPOWER"}},
      {"link loss keeps the delay",
       {{0, "10"}, {kFail, ""}, {kFail, ""}, {kFail, ""}},
       kOnBattery,
       true,
       {kLogOnBattery, kLogLinkLost},
       {"NOPOWER", "LOST"}},
  };
  for (const auto& c : kCases) {
    SetUp();
    unlink(dir_.File("log").c_str());
    unlink(dir_.File("hooks").c_str());
    // Must follow SetUp, which sets 600. With 0 a started delay shows in the semaphore without
    // waiting.
    Settings.SHUTDOWN_DELAY = 0;
    // Two good replies bring the link up, so the row's own polls are taken as status codes.
    Run({{0, "SM"}, {0, "SM"}});
    // Drops the "Communication established" line, leaving the row's own lines. The hook file needs
    // no such step, as the first link event runs no hook.
    unlink(dir_.File("log").c_str());
    Run(c.polls);
    EXPECT_EQ(Monitor.PowerState, c.power) << c.label;
    EXPECT_EQ(Log(), c.log) << c.label;
    EXPECT_EQ(Hooks(), c.hooks) << c.label;
    // With a delay of 0 the timer posts as it starts; stopping it resets the post.
    EXPECT_EQ(QueryEventSemaphore(&ShutdownTimerSem) != 0, c.delay_running) << c.label;
  }
}

// A text is remembered until a status is understood: Q10, 08, Q10, Q10 logs Q10 twice, while a
// failed poll between two Q10 leaves it at one.
TEST_F(MonitorTest, StatusNotUnderstoodIsLoggedOncePerText) {
  static const struct {
    const char* label;
    std::vector<Poll> polls;
    Texts log;
  } kCases[] = {
      {"repeated",
       {{0, "Q10"}, {0, "Q10"}, {0, "Q10"}},
       {"UPS status \"Q10\" not understood"}},
      {"each text once",
       {{0, "Q10"}, {0, "Q08"}, {0, "Q10"}, {0, "Q08"}},
       {"UPS status \"Q10\" not understood", "UPS status \"Q08\" not understood"}},
      {"again after one understood",
       {{0, "Q10"}, {0, "08"}, {0, "Q10"}, {0, "Q10"}},
       {"UPS status \"Q10\" not understood", "UPS status \"Q10\" not understood"}},
      {"failed polls understand nothing",
       {{0, "Q10"}, {kFail, ""}, {0, "Q10"}},
       {"UPS status \"Q10\" not understood"}},
      {"control characters shown",
       {{0, "0\r8\n"}, {0, "\x7F"}},
       {"UPS status \"0\\x0D8\\x0A\" not understood",
        "UPS status \"\\x7F\" not understood"}},
  };
  for (const auto& c : kCases) {
    SetUp();
    Run({{0, "SM"}, {0, "SM"}});
    unlink(dir_.File("log").c_str());
    Run(c.polls);
    EXPECT_EQ(Log(), c.log) << c.label;
    EXPECT_EQ(Monitor.PowerState, kOnLine) << c.label;
  }
  // A long reply is cut so that the text keeps its end.
  std::string text = UnknownStatusText(ByteString(std::string(255, 'x'))).str();
  // Uncut, the text would have 12 + 255 + 16 = 283 characters; the reply is shortened, not the
  // closing words.
  EXPECT_EQ(text.size(), kLongestEventText);
  EXPECT_EQ(text.substr(text.size() - 16), "\" not understood");
}

TEST_F(MonitorTest, DelayTimerPostsAndIsStoppedByPowerReturn) {
  Settings.SHUTDOWN_DELAY = 1;
  Run({{0, "SM"}, {0, "SM"}, {0, "10"}});
  // This waits on the real clock, with 3 s allowed for a delay of 1 s.
  EXPECT_TRUE(WaitUntil([] { return QueryEventSemaphore(&ShutdownTimerSem) != 0; },
                        std::chrono::seconds(3)));
  Run({{0, "08"}});
  EXPECT_EQ(QueryEventSemaphore(&ShutdownTimerSem), 0u);
  Settings.SHUTDOWN_DELAY = 0;  // ends at once
  // The link is still up from the first Run, so a single "10" starts the delay again.
  Run({{0, "10"}});
  EXPECT_NE(QueryEventSemaphore(&ShutdownTimerSem), 0u);
}

}  // namespace
