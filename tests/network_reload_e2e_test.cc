// What a reload does to the network service and its sessions, with the real
// binaries: the LISTEN rule, a reload that never waits on the server, sessions made
// anew, and lines stamped when they happened.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/net_fixture.h"
#include "tests/secondary_daemon.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class NetworkReloadTest : public NetTest {
 protected:
  ~NetworkReloadTest() override {
    if (stopped_ > 0) kill(stopped_, SIGCONT);
  }
  pid_t Primary() { return daemons_.front()->pid(); }
  void Reload() { kill(Primary(), SIGHUP); }

  pid_t stopped_ = -1;
};

// An address this machine does not have: the reload is refused as a whole, and the
// old address, the old settings and the sessions on it stay.
TEST_F(NetworkReloadTest, ReloadToAnAddressThisMachineDoesNotHaveIsRefusedAsAWhole) {
  ConfigureServer();
  StartServing();
  NetClient session(port_);
  ASSERT_EQ(LogIn(&session, "mon", "monpass"), "");
  Configure("LISTEN = 127.0.0.1:" + std::to_string(port_) + " 192.0.2.1:" +
            std::to_string(port_) + "\nUSERS_FILE = " + Users() + "\nUPS_NAME = rack\n");
  Reload();
  ASSERT_TRUE(WaitForLog(ReloadRefusedText("a LISTEN address cannot be listened on")));
  EXPECT_EQ(LogCount(CannotListenText("192.0.2.1", port_, EADDRNOTAVAIL)), 1u);
  EXPECT_EQ(LogCount(ReloadedText(Config())), 0u);
  EXPECT_EQ(session.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");
  EXPECT_EQ(NetClient(port_).Request("GET NUMLOGINS ups"), "NUMLOGINS ups 1");
  // -t says the same of that file; of the file in force, beside its own daemon,
  // nothing: the port is its server's.
  std::string output;
  EXPECT_EQ(RunCommand("-t", &output), 1) << output;
  EXPECT_NE(output.find(CannotListenText("192.0.2.1", port_, EADDRNOTAVAIL)),
            std::string::npos)
      << output;
  Configure("LISTEN = 127.0.0.1:" + std::to_string(port_) + "\nUSERS_FILE = " + Users() +
            "\n");
  EXPECT_EQ(RunCommand("-t", &output), 0) << output;
}

// A LISTEN address whose port another program holds at the start is logged, the
// daemon polls on, and the address is served once it is free.
TEST_F(NetworkReloadTest, AnAddressHeldAtTheStartIsServedOnceFree) {
  int busy = FreeLocalPort();
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(busy));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ConfigureServer("LISTEN = 127.0.0.1:" + std::to_string(busy) + "\n");
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  EXPECT_EQ(LogCount(CannotListenText("127.0.0.1", busy, EADDRINUSE)), 1u);
  close(holder);
  // Tried again every 30 s.
  ASSERT_TRUE(WaitForLog(ServingText("ups", "127.0.0.1", busy), 1, seconds(40)));
  EXPECT_EQ(NetClient(busy).Request("NETVER"), "1.3");
  EXPECT_EQ(LogCount(CannotListenText("127.0.0.1", busy, EADDRINUSE)), 1u);
}

// A server that does not read: the reload goes on at once (-check is answered, the
// polls go on), and within 2 s the server is replaced by one with the new
// settings, so that an account the reload removed can no longer send FSD.
TEST_F(NetworkReloadTest, AReloadNeverWaitsOnTheServerAndALateServerIsReplaced) {
  ConfigureServer();
  StartServing();
  NetClient boss(port_);
  ASSERT_EQ(LogIn(&boss, "boss", "bosspass"), "");
  stopped_ = ServerProcessOf(Primary());
  ASSERT_GT(stopped_, 0);
  ASSERT_EQ(kill(stopped_, SIGSTOP), 0);
  WriteWholeFile(Users(), "mon monpass secondary\n");
  auto reloaded = steady_clock::now();
  Reload();
  auto before_check = steady_clock::now();
  EXPECT_EQ(Check(), 0);
  EXPECT_LT(steady_clock::now() - before_check, milliseconds(1000)) << "-check waited";
  ASSERT_TRUE(WaitForLog(NetworkServerReplacedText(2), 1, seconds(10)));
  EXPECT_GE(steady_clock::now() - reloaded, milliseconds(1900));
  // The polls went on at their pace through the reload: no gap of a reload that
  // held the daemon for the server.
  ASSERT_TRUE(WaitForPolls('Q', 2));
  std::vector<SimulatedUps::Arrival> arrivals = ups_.ReceivedWithTimes();
  double last = -1, widest = 0;
  for (const SimulatedUps::Arrival& arrival : arrivals) {
    if (arrival.command != 'Q') continue;
    if (last >= 0) widest = std::max(widest, arrival.seconds - last);
    last = arrival.seconds;
  }
  EXPECT_LT(widest, 2.9) << "a gap between two polls";
  ASSERT_TRUE(WaitForLog(ReloadedText(Config())));
  pid_t replacement = ServerProcessOf(Primary());
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, stopped_);
  // The old connection went with the old server; the removed account is refused.
  EXPECT_EQ(boss.Request("FSD ups"), "");
  NetClient again(port_);
  EXPECT_EQ(LogIn(&again, "boss", "bosspass"), "LOGIN ups -> ERR ACCESS-DENIED");
  EXPECT_FALSE(FileExists(Record()));
}

// "DD/MM/YYYY HH:MM:SS" of the log line whose text is `text`, as seconds of the day;
// -1 when there is none.
int StampOf(const std::string& log, const std::string& text) {
  size_t at = log.find(" " + text + "\r\n");
  if (at == std::string::npos || at < 19) return -1;
  std::string time = log.substr(at - 8, 8);
  return std::atoi(time.substr(0, 2).c_str()) * 3600 + std::atoi(time.substr(3, 2).c_str()) * 60 +
         std::atoi(time.substr(6, 2).c_str());
}

int SecondsOfTheDayNow() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// A refused login while a hook holds the log: stamped when it happened, not when
// the log was free again.
TEST_F(NetworkReloadTest, ALineIsStampedWhenItHappenedThoughAHookHeldTheLog) {
  ConfigureServer("EXEC_NOPOWER = sleep 6\n");
  StartServing();
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  NetClient guess(port_);
  int refused_at = SecondsOfTheDayNow();
  ASSERT_EQ(LogIn(&guess, "mon", "wrong"), "LOGIN ups -> ERR ACCESS-DENIED");
  std::string line = RefusedLoginsText("mon", "127.0.0.1", 1);
  ASSERT_TRUE(WaitForLog(line, 1, seconds(15)));
  int stamp = StampOf(ReadWholeFile(Log()), line);
  ASSERT_GE(stamp, 0);
  int late = (stamp - refused_at + 86400) % 86400;
  EXPECT_LE(late, 1) << "stamped " << late << " s after the refusal";
}

class SessionRulesTest : public NetworkReloadTest {
 protected:
  void StartPair(const std::string& secondary_extra = "") {
    ConfigureServer();
    StartServing();
    secondary_.Configure(Where(), "NETWORK_USER = mon\nNETWORK_PASSWORD = monpass\n" +
                                      secondary_extra);
    secondary_pid_ = secondary_.StartDaemon().pid();
    ASSERT_TRUE(secondary_.WaitForLog(kLogLinkEstablished));
    ASSERT_TRUE(WaitForLog(NetworkLoginText("mon", "127.0.0.1")));
  }
  SecondaryDaemon secondary_;
  pid_t secondary_pid_ = -1;
};

// The primary's reload changes the password: the session no longer holds, is
// closed, and the secondary is seen to fail; once its own reload has the new
// password, it logs in again.
TEST_F(SessionRulesTest, ASessionWhoseLoginNoLongerHoldsIsClosedAndMadeAnew) {
  StartPair();
  WriteWholeFile(Users(), "mon newpass secondary\n");
  Reload();
  ASSERT_TRUE(WaitForLog(ReloadedText(Config())));
  ASSERT_TRUE(WaitForLog(NetworkLogoutText("mon", "127.0.0.1")));
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkLost));
  EXPECT_EQ(NetClient(port_).Request("GET NUMLOGINS ups"), "NUMLOGINS ups 0");
  secondary_.Configure(Where(), "NETWORK_USER = mon\nNETWORK_PASSWORD = newpass\n");
  kill(secondary_pid_, SIGHUP);
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkEstablished, 2));
  EXPECT_TRUE(WaitForLog(NetworkLoginText("mon", "127.0.0.1"), 2));
}

// Another UPS name at the primary: ERR UNKNOWN-UPS twice, and the session is closed,
// its reason logged once; the secondary's reload to the new name makes a session
// that works.
TEST_F(SessionRulesTest, AnErrorOtherThanStaleTwiceEndsTheSession) {
  StartPair();
  Configure("LISTEN = 127.0.0.1:" + std::to_string(port_) + "\nUSERS_FILE = " + Users() +
            "\nUPS_NAME = rack\n");
  Reload();
  ASSERT_TRUE(WaitForLog(ReloadedText(Config())));
  std::string ended = SessionEndedText(Where(), "UNKNOWN-UPS");
  ASSERT_TRUE(secondary_.WaitForLog(ended));
  ASSERT_TRUE(WaitForLog(NetworkLogoutText("mon", "127.0.0.1")));
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkLost));
  std::string rack = "rack@127.0.0.1:" + std::to_string(port_);
  secondary_.Configure(rack, "NETWORK_USER = mon\nNETWORK_PASSWORD = monpass\n");
  kill(secondary_pid_, SIGHUP);
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkEstablished, 2));
  EXPECT_EQ(secondary_.LogCount(ended), 1u);
  EXPECT_EQ(NetClient(port_).Request("GET NUMLOGINS rack"), "NUMLOGINS rack 1");
}

// The secondary's reload changes what its session was made with: LOGOUT at once,
// and a new login at the next poll. A reload that changes nothing of it keeps the
// session.
TEST_F(SessionRulesTest, ASecondaryReloadThatChangesTheSessionsTermsMakesItAnew) {
  StartPair();
  WriteWholeFile(Users(), "mon monpass secondary\nwatch monpass secondary\n");
  Reload();
  ASSERT_TRUE(WaitForLog(ReloadedText(Config())));
  secondary_.Configure(Where(), "NETWORK_USER = mon\nNETWORK_PASSWORD = monpass\n"
                                "SHUTDOWN_DELAY = 200\n");
  kill(secondary_pid_, SIGHUP);
  ASSERT_TRUE(secondary_.WaitForLog(ReloadedText(secondary_.Config())));
  std::string logout = NetworkLogoutText("mon", "127.0.0.1");
  ASSERT_TRUE(WaitForPolls('Q', 2));
  EXPECT_EQ(LogCount(logout), 0u);
  secondary_.Configure(Where(), "NETWORK_USER = watch\nNETWORK_PASSWORD = monpass\n");
  kill(secondary_pid_, SIGHUP);
  ASSERT_TRUE(secondary_.WaitForLog(ReloadedText(secondary_.Config()), 2));
  ASSERT_TRUE(WaitForLog(logout));
  EXPECT_TRUE(WaitForLog(NetworkLoginText("watch", "127.0.0.1")));
  EXPECT_EQ(secondary_.LogCount(kLogLinkLost), 0u);
}

}  // namespace
