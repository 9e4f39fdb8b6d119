// The start-up sequence end to end: check report, second daemon, bad port,
// a killed daemon.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

TEST_F(DaemonTest, CheckWithoutDaemonReadsNoConfiguration) {
  std::string output;
  EXPECT_EQ(
      RunToEnd({TernoxBinary(), "-check", dir_.File("missing.cfg")}, &output, Options()),
      1);
  EXPECT_EQ(output, "Ternox 1.4\r\n\r\nTERNOX not loaded.\r\n");
}

TEST_F(DaemonTest, CheckWhileTheUpsHasNotAnswered) {
  ups_.Do("silent");
  Configure();
  StartDaemon();
  ASSERT_TRUE(WaitForLog("*** Ternox 1.4 Started ***"));
  ASSERT_TRUE(WaitUntil([&] { return Check() == 2; }));
  std::string output;
  EXPECT_EQ(Check(&output), 2);
  EXPECT_EQ(output, "Ternox 1.4\r\n\r\nTERNOX active.\r\nUPS not connected.\r\n");
}

TEST_F(DaemonTest, SecondDaemonIsRefused) {
  Configure();
  StartDaemon();
  ASSERT_TRUE(WaitForLog("Communication established"));
  std::string output;
  EXPECT_EQ(RunToEnd({TernoxBinary(), Config()}, &output, Options()), 3);
  EXPECT_EQ(output, "Ternox 1.4\r\n\r\nTERNOX already loaded!\r\n");
  EXPECT_EQ(LogTexts(),
            (Texts{"*** Ternox 1.4 Started ***", "Communication established"}));
  EXPECT_EQ(Check(), 0);
  EXPECT_TRUE(daemons_.back()->Running());
}

TEST_F(DaemonTest, UnusablePortEndsWith254) {
  // The second line names the device and the reason.
  static const struct {
    std::string port, reason;
  } kCases[] = {
      {dir_.File("no-such-port"),
       dir_.File("no-such-port") + ": No such file or directory"},
      {Config(), Config() + ": not a terminal (no serial device)"},
      {"COM99", "/dev/ttyS98: No such file or directory"},
  };
  for (const auto& c : kCases) {
    unlink(Log().c_str());
    Configure("", c.port);
    std::string output;
    EXPECT_EQ(RunToEnd({TernoxBinary(), Config()}, &output, Options()), 254) << c.port;
    EXPECT_EQ(LogTexts(),
              (Texts{"*** Ternox 1.4 Started ***",
                     "FATAL ERROR: Cannot open port \"" + c.port + "\"", c.reason}));
    EXPECT_EQ(Check(), 1);
  }
}

TEST_F(DaemonTest, KilledDaemonLeavesNoMarkerAndANewOneStarts) {
  Configure();
  ChildProcess& first = StartDaemon();
  ASSERT_TRUE(WaitForLog("Communication established"));
  EXPECT_EQ(Check(), 0);
  first.KillGroup();
  EXPECT_EQ(Check(), 1);
  StartDaemon();
  ASSERT_TRUE(WaitForLog("Communication established", 2));
  EXPECT_EQ(Check(), 0);
  StartClient("-shutdown");
  ASSERT_TRUE(WaitForRecord());  // the new daemon owns the control socket
  EXPECT_EQ(LogTexts().back(), "Administative System shutdown");
}

}  // namespace
