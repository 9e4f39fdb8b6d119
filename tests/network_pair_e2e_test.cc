// Two real daemons on 127.0.0.1: a primary on the simulator serving its UPS, and a
// secondary following it over the network.
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/net_fixture.h"
#include "tests/secondary_daemon.h"

namespace {

using Texts = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The monitor's pause between two polls. A change at the primary reaches the
// secondary at its next poll: within one pause, plus room for a loaded machine.
constexpr milliseconds kCycle(1500);
constexpr milliseconds kOneCycleLate = kCycle + milliseconds(1000);

class NetworkPairTest : public NetTest {
 protected:
  // The primary serving on a free port, `primary_extra` in its configuration, and
  // the secondary logged in with the secondary account; both in contact.
  void StartPair(const std::string& primary_extra = "") {
    ConfigureServer("HOSTSYNC = 30\n" + primary_extra);
    StartServing();
    secondary_.Configure(Where(), "NETWORK_USER = mon\nNETWORK_PASSWORD = monpass\n");
    secondary_.StartDaemon();
    ASSERT_TRUE(secondary_.WaitForLog(kLogLinkEstablished));
    ASSERT_EQ(NetClient(port_).Request("GET NUMLOGINS ups"), "NUMLOGINS ups 1");
  }

  // The lines the primary lists for LIST CLIENT, its frame and the asking session
  // (logged in from an address of its own: the list is shown to sessions only)
  // left out; {"?"} when the reply is not a whole list.
  Texts Clients() {
    constexpr char kAsker[] = "127.0.0.3";
    NetClient client(port_, true, kAsker);
    if (!LogIn(&client, "mon", "monpass").empty() ||
        client.Request("LIST CLIENT ups") != "BEGIN LIST CLIENT ups")
      return {"?"};
    Texts clients;
    for (std::string line = client.ReadLine(); line != "END LIST CLIENT ups";
         line = client.ReadLine()) {
      if (line.empty()) return {"?"};
      if (line != std::string("CLIENT ups ") + kAsker) clients.push_back(line);
    }
    return clients;
  }

  SecondaryDaemon secondary_;
};

TEST_F(NetworkPairTest, EachPowerStateReachesTheSecondaryWithinACycle) {
  StartPair();
  static const struct {
    const char* reply;
    const char* text;
  } kSteps[] = {
      {"10", kLogOnBattery},
      {"08", kLogPowerRestored},
      {"0C", kLogSmartBoost},
  };
  Texts expected{kLogStarted, kLogLinkEstablished};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.reply);
    ups_.Do(std::string("status ") + step.reply);
    ASSERT_TRUE(WaitForLog(step.text));
    ASSERT_TRUE(secondary_.WaitForLog(step.text, 1, kOneCycleLate));
    expected.push_back(step.text);
  }
  EXPECT_EQ(secondary_.LogTexts(), expected);
  EXPECT_EQ(EventTexts(), expected);
  EXPECT_TRUE(secondary_.WaitForHooks({"EXEC_NOPOWER", "EXEC_POWER"}));
  EXPECT_FALSE(FileExists(secondary_.Record()));
}

struct ShutdownCase {
  const char* name;
  bool low_battery;  // else FSD from a primary account
};
void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.name; }

class NetworkPairShutdownTest : public NetworkPairTest,
                                public testing::WithParamInterface<ShutdownCase> {};

// The primary's EXEC_DOWN keeps what the secondary had done by then: its hooks and
// its power-off record.
TEST_P(NetworkPairShutdownTest, TakesTheSecondaryDownBeforeThePrimaryGoesOn) {
  std::string seen = dir_.File("seen-at-exec-down");
  StartPair("EXEC_DOWN = cat " + secondary_.Hooks() + " " + secondary_.Record() + " > " +
            seen + " || true && echo EXEC_DOWN >> " + Hooks() + "\n");
  Texts primary_log{kLogStarted, kLogLinkEstablished};
  NetClient boss(port_);
  if (GetParam().low_battery) {
    ups_.Do("status 40");
    primary_log.insert(primary_log.end(), {kLogBatteryLow, kLogSystemShutdown});
  } else {
    ASSERT_EQ(LogIn(&boss, "boss", "bosspass"), "");
    ASSERT_EQ(boss.Request("PRIMARY ups"), "OK PRIMARY-GRANTED");
    ASSERT_EQ(boss.Request("FSD ups"), "OK FSD-SET");
    primary_log.insert(primary_log.end(),
                       {kLogAdminShutdown, "Network FSD request by boss, from 127.0.0.1 as the server reports it"});
  }
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(ReadWholeFile(seen), "EXEC_DOWN\npoweroff\n");
  primary_log.insert(primary_log.end(),
                     {"Waiting for secondaries to log out: 1 logged in, at most 30 s",
                      kLogAllSecondariesLeft});
  EXPECT_EQ(EventTexts(), primary_log);
  EXPECT_EQ(HookNames(), Texts{"EXEC_DOWN"});
  EXPECT_EQ(ups_.Received().back(), 'S');
  EXPECT_EQ(RecordText(), "poweroff\n");

  // The secondary saw FSD (or, in the moment before the primary's shutdown began,
  // the low battery itself), went down and logged out; it switched nothing off.
  Texts log = secondary_.LogTexts();
  ASSERT_EQ(log.size(), 4u);
  std::string forced = "Forced shutdown (FSD) requested by " + Where();
  EXPECT_TRUE(log[2] == forced || (GetParam().low_battery && log[2] == kLogBatteryLow))
      << log[2];
  EXPECT_EQ(log[3], kLogSystemShutdown);
  EXPECT_EQ(secondary_.HookNames(), Texts{"EXEC_DOWN"});
  EXPECT_EQ(secondary_.RecordText(), "poweroff\n");
  EXPECT_EQ(boss.Request("GET NUMLOGINS ups"),
            GetParam().low_battery ? "NUMLOGINS ups 0" : "NUMLOGINS ups 1");
}

INSTANTIATE_TEST_SUITE_P(AtThePrimary, NetworkPairShutdownTest,
                         testing::Values(ShutdownCase{"LowBattery", true},
                                         ShutdownCase{"Fsd", false}),
                         [](const testing::TestParamInfo<ShutdownCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A secondary whose power-off command fails is not on its way down: it stays
// logged in, and the primary waits for it as long as HOSTSYNC says.
TEST_F(NetworkPairTest, SecondaryWhosePowerOffFailsIsWaitedForHostsyncSeconds) {
  secondary_.environment["TERNOX_POWEROFF_COMMAND"] = "false";
  StartPair("HOSTSYNC = 2\n");
  ups_.Do("status 40");
  ASSERT_TRUE(secondary_.WaitForLog(
      "ERROR: Power-off command \"false\" ended with rc = 1! Will try again in 30 s.."));
  ASSERT_TRUE(WaitForRecord());
  Texts log = EventTexts();
  EXPECT_EQ(Texts(log.end() - 2, log.end()),
            (Texts{"Waiting for secondaries to log out: 1 logged in, at most 2 s",
                   "HOSTSYNC ran out: 1 secondaries still logged in"}));
}

// The primary's UPS falls silent: the primary loses its link and answers every
// poll DATA-STALE, and the secondary loses its link too but stays logged in. A
// shutdown of the primary then still waits for it: the secondary sees FSD, powers
// off and logs out, all before the primary's EXEC_DOWN.
TEST_F(NetworkPairTest, PrimaryThatLostItsUpsStillWaitsForItsSecondary) {
  std::string seen = dir_.File("seen-at-exec-down");
  StartPair("EXEC_DOWN = cat " + secondary_.Record() + " > " + seen +
            " || true && echo EXEC_DOWN >> " + Hooks() + "\n");
  ups_.Do("silent");
  ASSERT_TRUE(WaitForLog(kLogLinkLost));
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkLost));
  EXPECT_EQ(secondary_.Check(), 2);
  EXPECT_EQ(NetClient(port_).Request("GET NUMLOGINS ups"), "NUMLOGINS ups 1");

  StartClient("-shutdown");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(ReadWholeFile(seen), "poweroff\n");
  EXPECT_EQ(EventTexts(),
            (Texts{kLogStarted, kLogLinkEstablished, kLogLinkLost, kLogAdminShutdown,
                   WaitingForSecondariesText(1, 30), kLogAllSecondariesLeft}));
  EXPECT_EQ(HookNames(), (Texts{"EXEC_CONNECTION_LOST", "EXEC_DOWN"}));
  EXPECT_EQ(RecordText(), "poweroff\n");
  Texts log = secondary_.LogTexts();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(Texts(log.end() - 2, log.end()),
            (Texts{ForcedShutdownText(Where()), kLogSystemShutdown}));
  EXPECT_EQ(secondary_.RecordText(), "poweroff\n");
}

// Idle connections that hold every place the server has cannot lock the secondary
// out: a newcomer takes the place of the oldest connection without a login, never
// that of a logged-in session, and one address may hold only 32 without a login.
TEST_F(NetworkPairTest, IdleConnectionsNeverCrowdTheSecondaryOut) {
  std::string seen = dir_.File("seen-at-exec-down");
  ConfigureServer("HOSTSYNC = 30\nEXEC_DOWN = cat " + secondary_.Record() + " > " + seen +
                  " || true\n");
  StartServing();
  std::vector<std::unique_ptr<NetClient>> idle;
  auto crowd = [&] {
    for (int address = 2; address <= 10; ++address) {
      std::string source = "127.0.0." + std::to_string(address);
      for (int i = 0; i < 29; ++i) {
        idle.push_back(std::make_unique<NetClient>(port_, true, source.c_str()));
        ASSERT_TRUE(idle.back()->connected());
      }
    }
  };
  std::vector<std::unique_ptr<NetClient>> same_address;
  for (int i = 0; i < 33; ++i)
    same_address.push_back(std::make_unique<NetClient>(port_, true, "127.0.0.11"));
  EXPECT_EQ(same_address.back()->ReadLine(milliseconds(0)), "");
  EXPECT_TRUE(same_address.back()->WaitForClose(milliseconds(2000)))
      << "an address holds at most 32 connections without a login";
  EXPECT_FALSE(same_address.front()->WaitForClose(milliseconds(0)));
  same_address.clear();
  crowd();  // 261: the table is full

  secondary_.Configure(Where(), "NETWORK_USER = mon\nNETWORK_PASSWORD = monpass\n");
  secondary_.StartDaemon();
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkEstablished));
  crowd();  // 261 more: each takes the place of an idle one
  EXPECT_EQ(NetClient(port_).Request("GET NUMLOGINS ups"), "NUMLOGINS ups 1");
  ASSERT_TRUE(WaitForPolls('Q', 2));
  EXPECT_EQ(secondary_.LogTexts(), (Texts{kLogStarted, kLogLinkEstablished}));

  StartClient("-shutdown");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(ReadWholeFile(seen), "poweroff\n");
  EXPECT_EQ(EventTexts(), (Texts{kLogStarted, kLogLinkEstablished, kLogAdminShutdown,
                               WaitingForSecondariesText(1, 30), kLogAllSecondariesLeft}));
}

struct RequestCase {
  const char* name;
  const char* word;
  bool command_fails;  // the power-off command is "false"
  const char* record;  // what the secondary's command recorded
  size_t clients;      // the sessions the primary lists in the end
};
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class NetworkPairRequestTest : public NetworkPairTest,
                               public testing::WithParamInterface<RequestCase> {};

// Whatever was asked, a secondary whose command worked logs out, so the primary
// lists no client; one whose command failed is not on its way down and stays.
TEST_P(NetworkPairRequestTest, SecondaryLogsOutOnceItsCommandHasWorked) {
  const RequestCase& c = GetParam();
  if (c.command_fails) secondary_.environment["TERNOX_POWEROFF_COMMAND"] = "false";
  StartPair();
  ASSERT_EQ(Clients(), Texts{"CLIENT ups 127.0.0.1"});
  secondary_.StartClient(c.word);
  if (c.command_fails) {
    ASSERT_TRUE(secondary_.WaitForLog(SystemCommandFailedText(
        "Power-off", "false", CommandEndedText(1), TryAgainText(30))));
  } else {
    ASSERT_TRUE(secondary_.WaitForRecord());
    EXPECT_EQ(secondary_.RecordText(), c.record);
  }
  EXPECT_TRUE(WaitUntil([&] { return Clients().size() == c.clients; }));
  EXPECT_EQ(secondary_.HookNames(), Texts{"EXEC_DOWN"});
  // The primary runs on, and nothing switched its UPS off.
  EXPECT_EQ(EventTexts(), (Texts{kLogStarted, kLogLinkEstablished}));
  EXPECT_EQ(ups_.Received().find('S'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    OnTheSecondary, NetworkPairRequestTest,
    testing::Values(RequestCase{"Shutdown", "-shutdown", false, "poweroff\n", 0},
                    RequestCase{"Reboot", "-reboot", false, "reboot\n", 0},
                    RequestCase{"Down", "-down", false, "poweroff\n", 0},
                    RequestCase{"FailedPowerOff", "-shutdown", true, "", 1}),
    [](const testing::TestParamInfo<RequestCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The primary killed: the secondary counts two failed polls and loses the link,
// then follows the next primary on that port, with the link hooks of a serial line.
TEST_F(NetworkPairTest, PrimaryKilledAndBackIsLostAndEstablishedAgain) {
  StartPair();
  auto killed = steady_clock::now();
  daemons_.back()->KillGroup();
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkLost));
  // Two failed polls, both after the kill, with a cycle's pause between them.
  EXPECT_GE(steady_clock::now() - killed, kCycle);
  EXPECT_LT(steady_clock::now() - killed, kCycle + kOneCycleLate);
  EXPECT_TRUE(secondary_.WaitForHooks({"EXEC_CONNECTION_LOST"}));
  EXPECT_EQ(secondary_.Check(), 2);

  StartServing();
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkEstablished, 2));
  // The new primary served nothing before it had its own contact with the UPS.
  EXPECT_EQ(LogCount(kLogLinkEstablished), 2u);
  EXPECT_TRUE(secondary_.WaitForHooks({"EXEC_CONNECTION_LOST", "EXEC_CONNECTION_OK"}));
  EXPECT_EQ(secondary_.LogTexts(),
            (Texts{kLogStarted, kLogLinkEstablished, kLogLinkLost, kLogLinkEstablished}));
  EXPECT_EQ(secondary_.Check(), 0);
  EXPECT_EQ(NetClient(port_).Request("GET NUMLOGINS ups"), "NUMLOGINS ups 1");
  EXPECT_FALSE(FileExists(secondary_.Record()));
}

}  // namespace
