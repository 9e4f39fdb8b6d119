// A secondary end to end: the real daemon following a real UPS server (upsd with
// its dummy-ups driver) and bad servers written here.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log/log_texts.h"
#include "tests/fake_ups_server.h"
#include "tests/nut_server.h"
#include "tests/secondary_daemon.h"

namespace {

using Texts = std::vector<std::string>;

constexpr char kLogin[] = "NETWORK_USER = mon\nNETWORK_PASSWORD = secret\n";

// Clock ticks of CPU time the process has used so far.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  size_t after_name = text.rfind(')');
  if (after_name == std::string::npos) return -1;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

class NutServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!NutServer::Available()) GTEST_SKIP() << "nut-server is not installed";
    nut_ = std::make_unique<NutServer>();
  }
  void StartFollowing(const std::string& extra = kLogin) {
    secondary_.Configure(nut_->PortSetting(), extra);
    secondary_.StartDaemon();
    ASSERT_TRUE(secondary_.WaitForLog(kLogLinkEstablished));
  }

  std::unique_ptr<NutServer> nut_;
  SecondaryDaemon secondary_;
};

TEST_F(NutServerTest, FollowsThePowerStatesAndTheServersAbsence) {
  StartFollowing();
  EXPECT_EQ(secondary_.Check(), 0);
  EXPECT_EQ(nut_->Logins(), 1);
  static const struct {
    const char* status;
    const char* text;
  } kSteps[] = {
      {"OB DISCHRG", kLogOnBattery},
      {"OL BOOST", kLogSmartBoost},
      {"OB", kLogOnBattery},
      {"OL CHRG", kLogPowerRestored},
  };
  Texts expected{kLogStarted, kLogLinkEstablished};
  for (const auto& step : kSteps) {
    ASSERT_TRUE(nut_->SetStatus(step.status));
    expected.push_back(step.text);
    ASSERT_TRUE(secondary_.WaitForLog(step.text, secondary_.LogCount(step.text) + 1))
        << step.status;
  }
  EXPECT_EQ(secondary_.LogTexts(), expected);
  EXPECT_TRUE(secondary_.WaitForHooks({"EXEC_NOPOWER", "EXEC_NOPOWER", "EXEC_POWER"}));

  nut_->StopServer();
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkLost));
  EXPECT_EQ(secondary_.Check(), 2);
  ASSERT_TRUE(nut_->StartServer());
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkEstablished, 2));
  EXPECT_TRUE(secondary_.WaitForHooks({"EXEC_NOPOWER", "EXEC_NOPOWER", "EXEC_POWER",
                                       "EXEC_CONNECTION_LOST", "EXEC_CONNECTION_OK"}));
  EXPECT_EQ(secondary_.Check(), 0);
  EXPECT_FALSE(FileExists(secondary_.Record()));
  for (const std::string& file : {secondary_.Log(), secondary_.Console()}) {
    EXPECT_EQ(ReadWholeFile(file).find("secret"), std::string::npos) << file;
  }
}

// Both end the secondary: its EXEC_DOWN runs, it logs out, it powers off.
TEST_F(NutServerTest, LowBatteryOrForcedShutdownAtTheServerShutsTheSecondaryDown) {
  static const struct {
    const char* status;
    const char* text;
  } kCases[] = {
      {"OB LB", kLogBatteryLow},
      {"FSD OB", "Forced shutdown (FSD) requested by "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    nut_ = std::make_unique<NutServer>();
    SecondaryDaemon secondary;
    secondary.Configure(nut_->PortSetting(), kLogin);
    secondary.StartDaemon();
    ASSERT_TRUE(secondary.WaitForLog(kLogLinkEstablished));
    ASSERT_EQ(nut_->Logins(), 1);
    ASSERT_TRUE(nut_->SetStatus(c.status));
    ASSERT_TRUE(secondary.WaitForRecord());
    std::string first = c.text;
    if (first.back() == ' ') first += nut_->PortSetting();
    EXPECT_EQ(secondary.LogTexts(),
              (Texts{kLogStarted, kLogLinkEstablished, first, kLogSystemShutdown}));
    EXPECT_EQ(secondary.HookNames(), Texts{"EXEC_DOWN"});
    EXPECT_EQ(secondary.RecordText(), "poweroff\n");
    // The logout follows the power-off command.
    EXPECT_TRUE(WaitUntil([&] { return nut_->Logins() == 0; }));
  }
}

TEST_F(NutServerTest, DownRequestOnASecondaryLogsOutAndLeavesTheUpsOn) {
  StartFollowing();
  ChildProcess& client = secondary_.StartClient("-down");
  ASSERT_TRUE(secondary_.WaitForRecord());
  EXPECT_EQ(secondary_.LogTexts().back(), kLogAdminShutdown);
  EXPECT_EQ(secondary_.HookNames(), Texts{"EXEC_DOWN"});
  EXPECT_EQ(secondary_.RecordText(), "poweroff\n");
  EXPECT_TRUE(WaitUntil([&] { return nut_->Logins() == 0; }));
  EXPECT_TRUE(client.Running());
}

// A status that is no power state changes nothing and is named as it was served.
TEST_F(NutServerTest, ServedStatusOfNoPowerStateIsNamedInTheLog) {
  auto not_understood = [](const std::string& status) {
    return kLogUnknownStatusBefore + status + kLogUnknownStatusAfter;
  };
  StartFollowing();
  for (const char* status : {"OFF", "BYPASS"}) {
    ASSERT_TRUE(nut_->SetStatus(status));
    ASSERT_TRUE(secondary_.WaitForLog(not_understood(status))) << status;
  }
  ASSERT_TRUE(nut_->SetStatus("OB"));
  ASSERT_TRUE(secondary_.WaitForLog(kLogOnBattery));
  EXPECT_EQ(secondary_.LogTexts(),
            (Texts{kLogStarted, kLogLinkEstablished, not_understood("OFF"),
                   not_understood("BYPASS"), kLogOnBattery}));
  EXPECT_TRUE(secondary_.WaitForHooks({"EXEC_NOPOWER"}));
}

TEST_F(NutServerTest, HooksInheritNoConnection) {
  ScopedTempDir scratch;
  std::string listing = scratch.File("fds");
  // ls lists its own descriptors: the standard three and the directory it reads.
  StartFollowing(std::string(kLogin) + "EXEC_NOPOWER = ls /proc/self/fd > " + listing +
                 "; true\n");
  ASSERT_TRUE(nut_->SetStatus("OB"));
  ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(listing).empty(); }));
  EXPECT_EQ(FileLines(listing), (Texts{"0", "1", "2", "3"}));
}

TEST_F(NutServerTest, WithoutALoginTheStatusIsReadAll) {
  StartFollowing("");
  EXPECT_EQ(nut_->Logins(), 0);
  ASSERT_TRUE(nut_->SetStatus("OB"));
  EXPECT_TRUE(secondary_.WaitForLog(kLogOnBattery));
}

TEST_F(NutServerTest, WrongPasswordIsRefusedAndSaidOnce) {
  secondary_.Configure(nut_->PortSetting(),
                       "NETWORK_USER = mon\nNETWORK_PASSWORD = wrong-one\n");
  secondary_.StartDaemon();
  // Two refused polls, one line about them.
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkLost));
  EXPECT_EQ(secondary_.LogTexts(),
            (Texts{kLogStarted,
                   "Login as mon to " + nut_->PortSetting() + " refused: ACCESS-DENIED",
                   kLogLinkLost}));
  for (const std::string& file : {secondary_.Log(), secondary_.Console()}) {
    EXPECT_EQ(ReadWholeFile(file).find("wrong-one"), std::string::npos) << file;
  }
}

// Several secondaries at once, one per bad server: none of them hangs, crashes or
// takes what it got for a power state, and each keeps polling: on a new connection
// after a failed one, on the same one after an ERR reply (kStale).
TEST(BadServerTest, EachIsAFailedPoll) {
  static const ServerManner kManners[] = {
      ServerManner::kNeverAnswers,    ServerManner::kGarbage,
      ServerManner::kClosesAfterLine, ServerManner::kEndlessLine,
      ServerManner::kRefusesLogin,    ServerManner::kStale};
  std::vector<std::unique_ptr<FakeUpsServer>> servers;
  std::vector<std::unique_ptr<SecondaryDaemon>> secondaries;
  std::vector<ChildProcess*> daemons;
  for (ServerManner manner : kManners) {
    servers.push_back(std::make_unique<FakeUpsServer>(manner, "OB"));
    secondaries.push_back(std::make_unique<SecondaryDaemon>());
    secondaries.back()->Configure(servers.back()->PortSetting(), kLogin);
    daemons.push_back(&secondaries.back()->StartDaemon());
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(static_cast<int>(kManners[i]));
    SecondaryDaemon& secondary = *secondaries[i];
    ASSERT_TRUE(secondary.WaitForLog(kLogLinkLost));
    if (kManners[i] == ServerManner::kStale) {
      ASSERT_TRUE(WaitUntil([&] { return servers[i]->Requests().size() >= 3 + 4; }));
      EXPECT_EQ(servers[i]->Connections(), 1u);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return servers[i]->Connections() >= 4; }));
    }
    EXPECT_TRUE(daemons[i]->Running());
    EXPECT_EQ(secondary.Check(), 2);
    Texts expected{kLogStarted, kLogLinkLost};
    if (kManners[i] == ServerManner::kRefusesLogin) {
      expected.insert(
          expected.begin() + 1,
          "Login as mon to " + servers[i]->PortSetting() + " refused: ACCESS-DENIED");
    }
    EXPECT_EQ(secondary.LogTexts(), expected);
    EXPECT_FALSE(FileExists(secondary.Hooks()));
  }
}

// Started without its server, a secondary behaves as with a silent serial UPS:
// kLogLinkLost once, then polls on at the usual pace until the server is
// there.
TEST(SecondaryStartTest, WithoutItsServerItStartsAndKeepsTrying) {
  uint16_t port = FreeLocalPort();
  SecondaryDaemon down, unknown, unreadable;
  down.Configure("ups@127.0.0.1:" + std::to_string(port));
  unknown.Configure("ups@no-such-host.invalid:" + std::to_string(port));
  unreadable.Configure("ups@[::1");
  ChildProcess& down_daemon = down.StartDaemon();
  ChildProcess& unknown_daemon = unknown.StartDaemon();
  ChildProcess& unreadable_daemon = unreadable.StartDaemon();
  for (SecondaryDaemon* secondary : {&down, &unknown, &unreadable}) {
    ASSERT_TRUE(secondary->WaitForLog(kLogLinkLost));
    EXPECT_EQ(secondary->Check(), 2);
  }
  // A few polls later, neither has spun: a poll costs far less than a tick.
  long ticks = CpuTicks(down_daemon.pid()) + CpuTicks(unknown_daemon.pid());
  FakeUpsServer server(ServerManner::kAnswers, "OL", port);
  ASSERT_TRUE(down.WaitForLog(kLogLinkEstablished));
  EXPECT_TRUE(down.WaitForHooks({"EXEC_CONNECTION_OK"}));
  ASSERT_TRUE(WaitUntil([&] { return server.Connections() >= 1; }));
  EXPECT_TRUE(unknown_daemon.Running());
  // A PORT that cannot be read is a configuration error; the daemon runs on.
  EXPECT_TRUE(unreadable_daemon.Running());
  EXPECT_EQ(ReadWholeFile(unreadable.Console()).find(" <!!!> Config error in line 1\r\n"),
            0u);
  EXPECT_EQ(unknown.LogTexts(), (Texts{kLogStarted, kLogLinkLost}));
  EXPECT_LT(CpuTicks(down_daemon.pid()) + CpuTicks(unknown_daemon.pid()) - ticks, 30);
}

// Without a daemon, -down on a secondary shuts the machine down and has nothing
// to tell the server: no connection, no error.
TEST(SecondaryStartTest, DownWithoutADaemonLeavesTheServerAlone) {
  FakeUpsServer server(ServerManner::kAnswers);
  SecondaryDaemon secondary;
  secondary.Configure(server.PortSetting(), kLogin);
  secondary.StartClient("-down");
  ASSERT_TRUE(secondary.WaitForRecord());
  EXPECT_EQ(secondary.RecordText(), "poweroff\n");
  EXPECT_EQ(secondary.LogTexts(), Texts{kLogAdminShutdown});
  EXPECT_EQ(secondary.HookNames(), Texts{"EXEC_DOWN"});
  EXPECT_EQ(server.Connections(), 0u);
}

TEST(SecondaryStartTest, PasswordReadableByOthersIsWarnedAbout) {
  FakeUpsServer server(ServerManner::kAnswers);
  for (mode_t mode : {0600, 0640, 0604}) {
    SCOPED_TRACE(mode);
    SecondaryDaemon secondary;
    secondary.Configure(server.PortSetting(), "NETWORK_PASSWORD = p4ss\n");
    chmod(secondary.Config().c_str(), mode);
    secondary.StartDaemon();
    ASSERT_TRUE(secondary.WaitForLog(kLogLinkEstablished));
    Texts expected{kLogStarted, kLogLinkEstablished};
    if (mode != 0600) {
      expected.insert(
          expected.begin() + 1,
          "WARNING: NETWORK_PASSWORD is readable by others in " + secondary.Config());
    }
    EXPECT_EQ(secondary.LogTexts(), expected);
    EXPECT_EQ(ReadWholeFile(secondary.Console()), ReadWholeFile(secondary.Log()));
    EXPECT_EQ(ReadWholeFile(secondary.Log()).find("p4ss"), std::string::npos);
  }
}

}  // namespace
