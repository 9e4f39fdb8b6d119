// The simulator itself: its help, its options and its scenario file.
#include <string>

#include "gtest/gtest.h"
#include "tests/test_support.h"
#include "ups/protocol.h"
#include "ups/serial_port.h"
#include "ups/ups_line.h"

namespace {

TEST(UpsSimTest, HelpAndBadOptions) {
  std::string output;
  EXPECT_EQ(RunToEnd({UpsSimBinary(), "--help"}, &output), 0);
  EXPECT_NE(output.find("Scenario file"), std::string::npos);
  EXPECT_EQ(RunToEnd({UpsSimBinary(), "--no-such-option"}, &output), 2);
  EXPECT_EQ(RunToEnd({UpsSimBinary(), "--scenario", "/nonexistent"}, &output), 2);
}

TEST(UpsSimTest, ScenarioStepsAndLink) {
  ScopedTempDir dir;
  // Each line gives a time in seconds and a command. The first Q below must be answered before
  // second 1, or it would read 10 instead of 08.
  WriteWholeFile(dir.File("scenario"),
                 "# power fails after a second\n0 status 08\n1 status 10\n");
  SimulatedUps ups({"--scenario", dir.File("scenario"), "--link", dir.File("ttyUPS")});
  ASSERT_EQ(OpenUpsPort(ByteString(dir.File("ttyUPS"))), 0);
  ByteString reply;
  ASSERT_EQ(UpsTransact("Q", &reply), 0);
  EXPECT_EQ(reply, "08");
  // Polls because the step to 10 comes by the simulator's clock; the reply is compared only after
  // a transaction that returned 0.
  EXPECT_TRUE(WaitUntil([&] { return UpsTransact("Q", &reply) == 0 && reply == "10"; },
                        std::chrono::seconds(5)));
}

TEST(UpsSimTest, SecondKOfAPairIsAnswered) {
  SimulatedUps ups;
  ASSERT_EQ(OpenUpsPort(ByteString(ups.device())), 0);
  ByteString reply;
  // The first K of a pair gets no answer, which shows as -1; only the second brings OK.
  EXPECT_EQ(UpsTransact("K", &reply), -1);
  EXPECT_EQ(UpsTransact("K", &reply), 0);
  EXPECT_EQ(reply, "OK");
  ups.Do("accept-k off\naccept-s off");
  EXPECT_EQ(UpsTransact("S", &reply), -1);
  // The earlier two K made a whole pair, so the next K is a first again and gets OK, the one after
  // it no.
  ups.Do("first-k OK\nreply K no");
  EXPECT_EQ(UpsTransact("K", &reply), 0);
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(UpsTransact("K", &reply), 0);
  EXPECT_EQ(reply, "no");
}

}  // namespace
