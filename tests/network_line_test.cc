// The network line in this process: polls of well-behaved and bad test servers.
#include <chrono>
#include <string>
#include <vector>

#include "config/settings.h"
#include "gtest/gtest.h"
#include "tests/fake_ups_server.h"
#include "tests/test_support.h"
#include "ups/network_line.h"
#include "ups/protocol.h"
#include "ups/serial_port.h"
#include "ups/ups_line.h"

namespace {

using Texts = std::vector<std::string>;

class NetworkLineTest : public testing::Test {
 protected:
  void SetUp() override { UseTestSettings(dir_.File("TERNOX.LOG")); }
  void TearDown() override {
    OpenNetworkLine("");  // drops any connection
    UpsLine = &kSerialLine;
  }
  void Follow(const std::string& port_setting) {
    Settings.PORT = port_setting;
    OpenNetworkLine(Settings.PORT);
  }
  // One poll through UpsTransact, as the monitor makes it; its time in `*ms`.
  int32_t Poll(const char* command, ByteString* reply, int64_t* ms = nullptr) {
    auto start = std::chrono::steady_clock::now();
    int32_t result = UpsTransact(command, reply);
    auto took = std::chrono::steady_clock::now() - start;
    if (ms != nullptr) {
      *ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    }
    return result;
  }
  Texts LogTexts() { return FileLines(dir_.File("TERNOX.LOG"), true); }

  ScopedTempDir dir_;
};

TEST_F(NetworkLineTest, StatusReadAsTheSerialReplyItStandsFor) {
  static const struct {
    const char* status;
    const char* reply;
  } kCases[] = {
      {"OL", "08"},
      {"OL CHRG", "08"},
      {"OL LB", "08"},
      {"OL BOOST", "0C"},
      {"BOOST OL TRIM", "0C"},
      {"OB", "10"},
      {"OB DISCHRG", "10"},
      {"OB LB", "40"},
      {"LB OB", "40"},
      {"OB BOOST", "10"},
      {"FSD OB LB", "FSD"},
      {"OL FSD", "FSD"},
      {"", ""},
      {"OLX OBX", ""},
      {"CAL", ""},
      {"OFF", ""},
      // A served text is no serial reply, even when it reads like one.
      {"10", ""},
      {"40", ""},
  };
  FakeUpsServer server(ServerManner::kAnswers);
  Follow(server.PortSetting());
  ByteString reply;
  ASSERT_EQ(Poll("Y", &reply), 0);
  EXPECT_EQ(reply, "SM");
  for (const auto& c : kCases) {
    server.SetStatus(c.status);
    ASSERT_EQ(Poll("Q", &reply), 0) << c.status;
    EXPECT_EQ(reply, c.reply) << c.status;
    // The log names what was served.
    EXPECT_EQ(StatusReplyText(reply), c.status);
  }
  // One connection for all the polls, also when the line is opened again.
  EXPECT_EQ(OpenNetworkLine(Settings.PORT), 0);
  ASSERT_EQ(Poll("Q", &reply), 0);
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(server.Requests().front(), "GET VAR ups ups.status");
  EXPECT_EQ(LogTexts(), Texts{});
}

TEST_F(NetworkLineTest, LogsInWhenAUserIsSetAndLogsOutInsteadOfSwitchingTheUpsOff) {
  Settings.NETWORK_USER = "mon";
  Settings.NETWORK_PASSWORD = "se cret\"1";
  FakeUpsServer server(ServerManner::kAnswers, "OB");
  Follow(server.PortSetting());
  ByteString reply;
  ASSERT_EQ(Poll("Y", &reply), 0);
  ASSERT_EQ(Poll("Q", &reply), 0);
  EXPECT_EQ(reply, "10");
  ShutdownUps();  // sends nothing: the logout comes after this machine's power-off
  EXPECT_EQ(server.Requests().back(), "GET VAR ups ups.status");
  LeaveNetworkLine();
  EXPECT_EQ(server.Requests(),
            (Texts{"USERNAME mon", "PASSWORD \"se cret\\\"1\"", "LOGIN ups",
                   "GET VAR ups ups.status", "GET VAR ups ups.status", "LOGOUT"}));
  EXPECT_EQ(LogTexts(), Texts{});
  // Logged out: the next poll needs a new connection and a new login.
  ASSERT_EQ(Poll("Q", &reply), 0);
  EXPECT_EQ(server.Connections(), 2u);
}

TEST_F(NetworkLineTest, EveryBadServerIsAFailedPollWithinTheReplyTimeOut) {
  static const ServerManner kBadManners[] = {
      ServerManner::kNeverAnswers, ServerManner::kGarbage, ServerManner::kClosesAfterLine,
      ServerManner::kEndlessLine};
  for (ServerManner manner : kBadManners) {
    FakeUpsServer server(manner);
    Follow(server.PortSetting());
    for (const char* command : {"Y", "Q", "Y"}) {
      ByteString reply;
      int64_t ms = 0;
      EXPECT_NE(Poll(command, &reply, &ms), 0) << static_cast<int>(manner);
      EXPECT_LE(ms, 2300) << static_cast<int>(manner);
      EXPECT_EQ(reply, "") << static_cast<int>(manner);
    }
    // Each poll starts afresh on a new connection.
    EXPECT_EQ(server.Connections(), 3u) << static_cast<int>(manner);
  }
  EXPECT_EQ(LogTexts(), Texts{});
}

// A server that has lost its UPS answers ERR: each poll fails, but the connection
// works, so the session stays and the server still counts this machine.
TEST_F(NetworkLineTest, ErrorReplyFailsThePollAndKeepsTheSession) {
  Settings.NETWORK_USER = "mon";
  Settings.NETWORK_PASSWORD = "secret";
  FakeUpsServer server(ServerManner::kStale);
  Follow(server.PortSetting());
  for (const char* command : {"Y", "Q", "Y"}) {
    ByteString reply;
    EXPECT_NE(Poll(command, &reply), 0) << command;
    EXPECT_EQ(reply, "") << command;
  }
  LeaveNetworkLine();
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(server.Requests(), (Texts{"USERNAME mon", "PASSWORD secret", "LOGIN ups",
                                      "GET VAR ups ups.status", "GET VAR ups ups.status",
                                      "GET VAR ups ups.status", "LOGOUT"}));
  EXPECT_EQ(LogTexts(), Texts{});
}

TEST_F(NetworkLineTest, RefusedLoginIsLoggedOnceWithItsReasonAndNeverThePassword) {
  Settings.NETWORK_USER = "mon";
  Settings.NETWORK_PASSWORD = "hush-42";
  FakeUpsServer server(ServerManner::kRefusesLogin);
  Follow(server.PortSetting());
  for (int poll = 0; poll < 3; ++poll) {
    ByteString reply;
    EXPECT_NE(Poll("Y", &reply), 0);
  }
  EXPECT_EQ(LogTexts(),
            Texts{"Login as mon to " + server.PortSetting() + " refused: ACCESS-DENIED"});
  EXPECT_EQ(ReadWholeFile(dir_.File("TERNOX.LOG")).find("hush-42"), std::string::npos);
}

TEST_F(NetworkLineTest, NoServerOrNoAddressFailsAtOnce) {
  for (std::string port_setting :
       {"ups@127.0.0.1:" + std::to_string(FreeLocalPort()),
        std::string("ups@no-such-host.invalid"), std::string("ups@bad:port:1")}) {
    Follow(port_setting);
    ByteString reply;
    int64_t ms = 0;
    EXPECT_NE(Poll("Y", &reply, &ms), 0) << port_setting;
    EXPECT_LE(ms, 2300) << port_setting;
  }
  EXPECT_EQ(LogTexts(), Texts{});
}

TEST_F(NetworkLineTest, ServerAtAnIpv6AddressOrFoundByItsName) {
  FakeUpsServer server6(ServerManner::kAnswers, "OB", 0, true);
  Follow("ups@[::1]:" + std::to_string(server6.port()));
  ByteString reply;
  EXPECT_EQ(Poll("Q", &reply), 0);
  EXPECT_EQ(reply, "10");
  // This server listens on 127.0.0.1 only; "localhost" may come as ::1 first.
  FakeUpsServer server(ServerManner::kAnswers);
  Follow("ups@localhost:" + std::to_string(server.port()));
  EXPECT_EQ(Poll("Y", &reply), 0);
  EXPECT_EQ(reply, "SM");
}

}  // namespace
