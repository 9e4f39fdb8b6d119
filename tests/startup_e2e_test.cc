// The start-up sequence end to end: check report, second daemon, bad port,
// a killed daemon.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log_texts.h"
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
  ASSERT_TRUE(WaitForLog(kLogStarted));
  ASSERT_TRUE(WaitUntil([&] { return Check() == 2; }));
  std::string output;
  EXPECT_EQ(Check(&output), 2);
  EXPECT_EQ(output, "Ternox 1.4\r\n\r\nTERNOX active.\r\nUPS not connected.\r\n");
}

TEST_F(DaemonTest, SecondDaemonIsRefused) {
  Configure();
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  std::string output;
  EXPECT_EQ(RunToEnd({TernoxBinary(), Config()}, &output, Options()), 3);
  EXPECT_EQ(output, "Ternox 1.4\r\n\r\nTERNOX already loaded!\r\n");
  EXPECT_EQ(LogTexts(),
            (Texts{kLogStarted, kLogLinkEstablished}));
  EXPECT_EQ(Check(), 0);
  EXPECT_TRUE(daemons_.back()->Running());
}

// One daemon per device: a second one, with a runtime directory of its own and the
// device under another name, cannot take it from the first.
TEST_F(DaemonTest, SecondDaemonOnTheSameDeviceIsRefused) {
  Configure();
  ChildProcess& first = StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  std::string link = dir_.File("ttyUPS");
  ASSERT_EQ(symlink(ups_.device().c_str(), link.c_str()), 0);
  TestDaemon second;
  second.WriteConfig(link, "");
  ChildProcess refused({TernoxBinary(), second.Config()}, second.Options());
  EXPECT_EQ(refused.Wait(std::chrono::seconds(10)), 254);
  EXPECT_EQ(second.LogTexts(),
            (Texts{kLogStarted, CannotOpenPortText(link),
                   PortInUseText(link, first.pid())}));
  // The first goes on undisturbed, and the device is free again once it has ended.
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished, kLogOnBattery}));
  first.KillGroup();
  second.StartDaemon();
  EXPECT_TRUE(second.WaitForLog(kLogLinkEstablished));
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
              (Texts{kLogStarted,
                     "FATAL ERROR: Cannot open port \"" + c.port + "\"", c.reason}));
    EXPECT_EQ(Check(), 1);
  }
}

TEST_F(DaemonTest, KilledDaemonLeavesNoMarkerAndANewOneStarts) {
  Configure();
  ChildProcess& first = StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  EXPECT_EQ(Check(), 0);
  first.KillGroup();
  EXPECT_EQ(Check(), 1);
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished, 2));
  EXPECT_EQ(Check(), 0);
  StartClient("-shutdown");
  ASSERT_TRUE(WaitForRecord());  // the new daemon owns the control socket
  EXPECT_EQ(LogTexts().back(), kLogAdminShutdown);
}

}  // namespace
