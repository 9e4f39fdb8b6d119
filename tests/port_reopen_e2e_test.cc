// A UPS line that hangs up and comes back is opened again by the running daemon.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

TEST_F(DaemonTest, RestartedSimulatorOnTheSameLinkIsUsedAgain) {
  std::string link = dir_.File("ups-link");
  auto first = std::make_unique<SimulatedUps>(std::vector<std::string>{"--link", link});
  Configure("", link);
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));

  first->Stop();
  // Gone until the new simulator makes it again, so that no other terminal that
  // takes over the old device number is opened in between.
  unlink(link.c_str());
  ASSERT_TRUE(WaitForLog(kLogLinkLost));
  SimulatedUps second({"--link", link});
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished, 2));
  size_t polls = second.CountReceived('Q');
  ASSERT_TRUE(WaitUntil([&] { return second.CountReceived('Q') >= polls + 2; }));

  EXPECT_EQ(LogTexts(),
            (Texts{kLogStarted, kLogLinkEstablished,
                   "UPS port \"" + link + "\" gone: Input/output error (error 5)", kLogLinkLost,
                   "UPS port \"" + link + "\" open again", kLogLinkEstablished}));
  EXPECT_EQ(HookNames(), (Texts{"EXEC_CONNECTION_LOST", "EXEC_CONNECTION_OK"}));
  second.Do("status 10");
  EXPECT_TRUE(WaitForLog(kLogOnBattery));
}

TEST_F(DaemonTest, PortThatIsGoneWhileTheLinkIsDownIsOpenedAgain) {
  std::string link = dir_.File("ups-link");
  auto first = std::make_unique<SimulatedUps>(std::vector<std::string>{"--link", link});
  first->Do("silent");
  Configure("", link);
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkLost));
  first->Stop();
  unlink(link.c_str());
  ASSERT_TRUE(WaitForLog("UPS port \"" + link + "\" gone: Input/output error (error 5)"));
  SimulatedUps second({"--link", link});
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  EXPECT_EQ(LogTexts(),
            (Texts{kLogStarted, kLogLinkLost,
                   "UPS port \"" + link + "\" gone: Input/output error (error 5)",
                   "UPS port \"" + link + "\" open again", kLogLinkEstablished}));
}

}  // namespace
