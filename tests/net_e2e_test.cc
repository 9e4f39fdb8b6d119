// The UPS served over the network, end to end: the real daemon on the simulator,
// with upsc, upsmon and raw sessions as its clients.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/net_fixture.h"
#include "tests/tls_client.h"

namespace {

using Texts = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool HaveUpsc() { return access("/usr/bin/upsc", X_OK) == 0; }
bool HaveUpsmon() { return access("/lib/nut/upsmon", X_OK) == 0; }

TEST_F(NetTest, UpscListsVariablesAndStatusFollowsTheUps) {
  if (!HaveUpsc()) GTEST_SKIP() << "upsc missing: bash scripts/install-deps.sh";
  ConfigureServer();
  StartServing(false);
  // Before the first contact (two poll cycles), and whenever the link is down,
  // nothing is served.
  std::string output;
  EXPECT_NE(Upsc({Where()}, &output), 0);
  EXPECT_NE(ReadWholeFile(dir_.File("upsc.err")).find("Data stale"), std::string::npos);
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));

  ASSERT_EQ(Upsc({Where()}, &output), 0);
  EXPECT_EQ(output,
            "device.type: ups\n"
            "driver.name: ternox\n"
            "driver.parameter.port: " +
                ups_.device() +
                "\n"
                "driver.version: 1.4\n"
                "ups.status: OL\n"
                "ups.timer.shutdown: -1\n");
  ASSERT_EQ(Upsc({"-l", "127.0.0.1:" + std::to_string(port_)}, &output), 0);
  EXPECT_EQ(output, "ups\n");

  static const struct {
    const char* reply;
    const char* log;
    const char* status;
  } kSteps[] = {
      {"10", kLogOnBattery, "OB"},
      {"0C", kLogSmartBoost, "OL BOOST"},
      {"08", kLogPowerRestored, "OL"},
      {"10", kLogOnBattery, "OB"},
  };
  size_t on_battery = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.reply);
    ups_.Do(std::string("status ") + step.reply);
    on_battery += std::string(step.reply) == "10";
    ASSERT_TRUE(WaitForLog(step.log, std::string(step.reply) == "10" ? on_battery : 1));
    EXPECT_EQ(UpsStatus(), step.status);
  }
  std::string timer;
  Upsc({Where(), "ups.timer.shutdown"}, &timer);
  auto timer_read = std::chrono::steady_clock::now();
  EXPECT_TRUE(timer == "300\n" || timer == "299\n" || timer == "298\n") << timer;

  ups_.Do("silent");
  ASSERT_TRUE(WaitForLog(kLogLinkLost));
  unlink(dir_.File("upsc.err").c_str());
  EXPECT_NE(Upsc({Where(), "ups.status"}, &output), 0);
  EXPECT_NE(ReadWholeFile(dir_.File("upsc.err")).find("Data stale"), std::string::npos);
  ups_.Do("answer");
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished, 2));
  EXPECT_EQ(UpsStatus(), "OB");
  // The power failure went on while the link was down: so did its delay.
  auto counted = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() -
                                                     timer_read);
  std::string timer_now;
  Upsc({Where(), "ups.timer.shutdown"}, &timer_now);
  EXPECT_LE(std::stoi(timer_now), std::stoi(timer) - counted.count())
      << timer_now << " left, " << counted.count() << " s after " << timer;

  // The battery runs low: the shutdown begins, and the server still tells it.
  ups_.Do("status 40");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(UpsStatus(), "OB LB FSD");
  EXPECT_EQ(LogTexts().back(), kLogSystemShutdown);
}

// Without USERS_FILE the accounts are read from TERNOX.USERS beside the
// configuration file.
TEST_F(NetTest, UsersFileByDefaultIsBesideTheConfiguration) {
  ConfigureServer();
  ASSERT_EQ(rename(Users().c_str(), dir_.File("TERNOX.USERS").c_str()), 0);
  Configure("LISTEN = 127.0.0.1:" + std::to_string(port_) + "\n");
  StartServing();
  NetClient client(port_);
  EXPECT_EQ(LogIn(&client, "mon", "monpass"), "");
}

// upsmon as a secondary of the daemon, its configuration and state in the test's
// directory. It runs in a private mount namespace with a scratch /run, so that its
// PID file never reaches the machine's own run directory.
class UpsmonSecondary {
 public:
  // `extra`: more lines of upsmon.conf.
  UpsmonSecondary(const ScopedTempDir& dir, int port, const std::string& shutdown_command,
                  const std::string& extra = "") {
    std::string nut = dir.File("nut");
    mkdir(nut.c_str(), 0700);
    WriteWholeFile(nut + "/nut.conf", "MODE=netclient\n");
    WriteWholeFile(nut + "/upsmon.conf",
                   "MONITOR ups@127.0.0.1:" + std::to_string(port) +
                       " 1 mon monpass secondary\n"
                       "MINSUPPLIES 1\n"
                       "SHUTDOWNCMD \"" +
                       shutdown_command +
                       "\"\n"
                       "POLLFREQ 1\nPOLLFREQALERT 1\nDEADTIME 10\nFINALDELAY 0\n"
                       "POWERDOWNFLAG " +
                       nut +
                       "/killpower\n"
                       "RUN_AS_USER root\n" + extra);
    chmod((nut + "/upsmon.conf").c_str(), 0600);
    std::string script =
        "mount -n --make-rprivate / && mount -n -t tmpfs tmpfs /run && "
        "mkdir /run/nut && exec /lib/nut/upsmon -D -p";
    std::vector<std::string> argv{"/usr/bin/unshare", "-m", "/bin/sh", "-c", script};
    if (geteuid() != 0) argv.insert(argv.begin() + 1, "-r");
    ChildOptions options;
    options.environment["NUT_CONFPATH"] = nut;
    options.environment["NUT_STATEPATH"] = nut;
    options.stdout_path = dir.File("upsmon.out");
    options.stderr_path = dir.File("upsmon.out");
    process_ = std::make_unique<ChildProcess>(argv, options);
  }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
};

std::string NumLogins(int port) { return NetClient(port).Request("GET NUMLOGINS ups"); }

TEST_F(NetTest, UpsmonSecondaryGoesDownBeforeThePrimary) {
  if (!HaveUpsmon()) GTEST_SKIP() << "upsmon missing: bash scripts/install-deps.sh";
  ConfigureServer("HOSTSYNC = 30\nEXEC_DOWN = echo EXEC_DOWN >> " + Record() + "\n");
  StartServing();
  UpsmonSecondary secondary(dir_, port_, "echo secondary-down >> " + Record());
  if (!WaitUntil([&] { return NumLogins(port_) == "NUMLOGINS ups 1"; }, seconds(10))) {
    GTEST_SKIP() << "upsmon did not log in (no mount namespace?): "
                 << ReadWholeFile(dir_.File("upsmon.out"));
  }
  auto start = std::chrono::steady_clock::now();
  ups_.Do("status 40");
  ASSERT_TRUE(WaitUntil([&] {
    return RecordText().find("poweroff") != std::string::npos;
  })) << ReadWholeFile(dir_.File("upsmon.out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  EXPECT_EQ(RecordText(), "secondary-down\nEXEC_DOWN\npoweroff\n");
  // The primary says where it serves, and upsmon's login and its logout, which
  // comes before the wait's verdict.
  EXPECT_EQ(LogTexts(),
            (Texts{kLogStarted, ServingText("ups", "127.0.0.1", port_), kLogLinkEstablished,
                   NetworkLoginText("mon", "127.0.0.1"), kLogBatteryLow, kLogSystemShutdown,
                   "Waiting for secondaries to log out: 1 logged in, at most 30 s",
                   NetworkLogoutText("mon", "127.0.0.1"), kLogAllSecondariesLeft}));
  EXPECT_EQ(ups_.Received().back(), 'S');
}

// With TLS required: upsmon, built with NSS, knows the daemon by its certificate in
// a certificate database of the test's own (certutil), and upsc goes over to TLS by
// itself. Nothing in the clear could log in, read or see a client.
TEST_F(NetTest, UpsmonAndUpscOverTlsWithTheCertificateVerified) {
  if (!HaveUpsmon() || !HaveUpsc()) GTEST_SKIP() << "nut-client missing";
  if (access("/usr/bin/certutil", X_OK) != 0) GTEST_SKIP() << "libnss3-tools missing";
  ConfigureServer("TLS = required\nHOSTSYNC = 30\nEXEC_DOWN = echo EXEC_DOWN >> " +
                  Record() + "\n");
  StartServing();
  std::string database = dir_.File("nss");
  ASSERT_EQ(mkdir(database.c_str(), 0700), 0);
  std::string output;
  ChildOptions quiet;
  quiet.stderr_path = dir_.File("certutil.err");
  ASSERT_EQ(RunToEnd({"/usr/bin/certutil", "-N", "--empty-password", "-d",
                      "sql:" + database},
                     &output, quiet),
            0);
  // Trusted as the peer it is; its name is this machine's, as the daemon made it.
  ASSERT_EQ(RunToEnd({"/usr/bin/certutil", "-A", "-n", "ternox", "-t", "P,,", "-i",
                      dir_.File("TERNOX.CRT"), "-d", "sql:" + database},
                     &output, quiet),
            0)
      << ReadWholeFile(dir_.File("certutil.err"));
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(NetClient(port_).Request("GET VAR ups ups.status"), "ERR ACCESS-DENIED");
  EXPECT_EQ(UpsStatus(), "OL");

  UpsmonSecondary secondary(dir_, port_, "echo secondary-down >> " + Record(),
                            "CERTPATH " + database + "\nCERTHOST 127.0.0.1 " + host +
                                " 1 1\nCERTVERIFY 1\nFORCESSL 1\n");
  // The sessions are listed to a session only: a second one, over TLS too, sees
  // upsmon's beside its own.
  auto clients = [&] {
    TlsClient asker(port_);
    if (!asker.StartTls().empty()) return std::string("?");
    for (const char* request : {"USERNAME boss", "PASSWORD bosspass", "LOGIN ups"}) {
      if (asker.Request(request) != "OK") return std::string("?");
    }
    std::string list = asker.Request("LIST CLIENT ups");
    for (std::string line = asker.ReadLine(); !line.empty(); line = asker.ReadLine()) {
      list += "\n" + line;
      if (line == "END LIST CLIENT ups") break;
    }
    return list;
  };
  bool logged_in = WaitUntil(
      [&] {
        return clients() ==
               "BEGIN LIST CLIENT ups\nCLIENT ups 127.0.0.1\nCLIENT ups 127.0.0.1\n"
               "END LIST CLIENT ups";
      },
      seconds(10));
  std::string upsmon = ReadWholeFile(dir_.File("upsmon.out"));
  // Only an upsmon that could not even start is a reason to skip.
  if (!logged_in && upsmon.find("Init SSL") == std::string::npos)
    GTEST_SKIP() << "upsmon did not start (no mount namespace?): " << upsmon;
  ASSERT_TRUE(logged_in) << upsmon;
  EXPECT_NE(upsmon.find("Intend to authenticate server 127.0.0.1 : SUCCESS"),
            std::string::npos)
      << upsmon;
  ups_.Do("status 40");
  ASSERT_TRUE(WaitUntil([&] {
    return RecordText().find("poweroff") != std::string::npos;
  })) << ReadWholeFile(dir_.File("upsmon.out"));
  EXPECT_EQ(RecordText(), "secondary-down\nEXEC_DOWN\npoweroff\n");
  EXPECT_EQ(LogCount(kLogAllSecondariesLeft), 1u);
}

TEST_F(NetTest, SecondaryThatStaysLoggedInIsWaitedForHostsyncSeconds) {
  ConfigureServer("HOSTSYNC = 2\n");
  StartServing();
  NetClient secondary(port_);
  ASSERT_EQ(LogIn(&secondary, "mon", "monpass"), "");
  auto start = std::chrono::steady_clock::now();
  ups_.Do("status 40");
  ASSERT_TRUE(WaitForLog(kLogSystemShutdown));
  EXPECT_EQ(secondary.Request("GET VAR ups ups.status"),
            "VAR ups ups.status \"OB LB FSD\"");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1900));
  Texts log = EventTexts();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(Texts(log.end() - 3, log.end()),
            (Texts{kLogSystemShutdown,
                   "Waiting for secondaries to log out: 1 logged in, at most 2 s",
                   "HOSTSYNC ran out: 1 secondaries still logged in"}));
  EXPECT_EQ(HookNames(), Texts{"EXEC_DOWN"});
  EXPECT_EQ(ups_.Received().back(), 'S');
}

// The server's side of `client`'s connection in the kernel's table of TCP sockets:
// its queues ("tx:rx", hex) and its timer ("kind:when"); empty when not found.
struct ServerSocketRow {
  std::string queues;
  std::string timer;
};
ServerSocketRow FindServerSocket(const NetClient& client, int server_port) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state;
    ServerSocketRow row;
    fields >> slot >> here >> there >> state >> row.queues >> row.timer;
    auto port_of = [](const std::string& address) {
      return std::strtol(address.substr(address.find(':') + 1).c_str(), nullptr, 16);
    };
    if (port_of(here) == server_port && port_of(there) == ntohs(local.sin_port)) return row;
  }
  return {};
}

// The bytes the server's side has sent and not seen taken; -1 when it is not found.
long ServerSendQueue(const NetClient& client, int server_port) {
  std::string queues = FindServerSocket(client, server_port).queues;
  if (queues.empty()) return -1;
  return std::strtol(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
}

// Whether the server's side has its keepalive timer set: "2" is the kind of timer
// the kernel shows for it on an idle connection, "0" none.
bool ServerAsksPeer(const NetClient& client, int server_port) {
  return FindServerSocket(client, server_port).timer.rfind("02:", 0) == 0;
}

// A secondary that came back and logged in again while its old connection lingers
// unclosed (its machine restarted, the network lost the close) is counted once: the
// old connection's peer no longer holds it, and it is let go. A second session of
// the account from the same address whose peer holds it (another machine behind
// it) stays waited for until it logs out itself.
TEST_F(NetTest, ASessionLeftBehindByASecondaryThatCameBackIsLetGoAndALiveOneIsNot) {
  ConfigureServer("HOSTSYNC = 30\n");
  StartServing();
  auto vanished = std::make_unique<NetClient>(port_);
  ASSERT_EQ(LogIn(vanished.get(), "mon", "monpass"), "");
  NetClient other(port_);
  ASSERT_EQ(LogIn(&other, "mon", "monpass"), "");
  // The socket is forgotten without a close or a reset reaching the primary, as a
  // machine that restarted forgets it: in repair mode a close sends nothing. What
  // the primary sent is taken first, or its resending would find the loss at once.
  ASSERT_TRUE(WaitUntil([&] { return ServerSendQueue(*vanished, port_) == 0; }));
  int on = 1;
  if (setsockopt(vanished->fd(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0)
    GTEST_SKIP() << "forgetting a connection silently needs CAP_NET_ADMIN";
  vanished.reset();
  NetClient again(port_);
  ASSERT_EQ(LogIn(&again, "mon", "monpass"), "");
  auto logins = [&] { return NetClient(port_).Request("GET NUMLOGINS ups"); };
  EXPECT_TRUE(WaitUntil([&] { return logins() == "NUMLOGINS ups 2"; }, seconds(10)))
      << logins();
  // The live one answered: once the vanished one would have been found out, its
  // peer is not asked again, so a network silent for a while later ends nothing.
  EXPECT_TRUE(ServerAsksPeer(other, port_));
  EXPECT_TRUE(WaitUntil([&] { return !ServerAsksPeer(other, port_); }, seconds(12)))
      << FindServerSocket(other, port_).timer;
  ups_.Do("status 40");
  ASSERT_TRUE(WaitForLog("Waiting for secondaries to log out: 2 logged in, at most 30 s"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(again.Request("LOGOUT"), "OK Goodbye");
  EXPECT_FALSE(WaitUntil([&] { return FileExists(Record()); }, seconds(2)))
      << "the live session of the same address and account was let go";
  EXPECT_EQ(other.Request("LOGOUT"), "OK Goodbye");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(15));
  Texts log = LogTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), kLogAllSecondariesLeft), log.end());
}

TEST_F(NetTest, FsdFromAPrimaryAccountShutsDownAsDown) {
  ConfigureServer("HOSTSYNC = 20\n");
  StartServing();
  NetClient secondary(port_);
  ASSERT_EQ(LogIn(&secondary, "mon", "monpass"), "");
  NetClient primary(port_);
  ASSERT_EQ(LogIn(&primary, "boss", "bosspass"), "");
  EXPECT_EQ(primary.Request("PRIMARY ups"), "OK PRIMARY-GRANTED");
  EXPECT_EQ(primary.Request("FSD ups"), "OK FSD-SET");
  ASSERT_TRUE(WaitForLog("Network FSD request by boss, from 127.0.0.1 as the server reports it"));
  ASSERT_TRUE(WaitUntil([&] {
    return secondary.Request("GET VAR ups ups.status") == "VAR ups ups.status \"OL FSD\"";
  }));
  EXPECT_FALSE(FileExists(Record()));  // the secondary is still logged in
  EXPECT_EQ(secondary.Request("LOGOUT"), "OK Goodbye");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "poweroff\n");
  EXPECT_EQ(EventTexts(),
            (Texts{kLogStarted, kLogLinkEstablished,
                   kLogAdminShutdown,
                   "Network FSD request by boss, from 127.0.0.1 as the server reports it",
                   "Waiting for secondaries to log out: 1 logged in, at most 20 s",
                   kLogAllSecondariesLeft}));
  EXPECT_EQ(HookNames(), Texts{"EXEC_DOWN"});
  EXPECT_EQ(ups_.Received().back(), 'S');
}

// The request travels inside the process: a runtime directory the daemon refuses
// (no control socket) must not lose it.
TEST_F(NetTest, FsdShutsDownWithTheRuntimeDirectoryRefused) {
  ASSERT_EQ(mkdir(RuntimeDir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(RuntimeDir().c_str(), 0777), 0);
  ConfigureServer();
  StartServing();
  NetClient primary(port_);
  ASSERT_EQ(LogIn(&primary, "boss", "bosspass"), "");
  EXPECT_EQ(primary.Request("PRIMARY ups"), "OK PRIMARY-GRANTED");
  EXPECT_EQ(primary.Request("FSD ups"), "OK FSD-SET");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "poweroff\n");
  EXPECT_EQ(EventTexts(),
            (Texts{kLogStarted,
                   RuntimeDirectoryRefusedText(RuntimeDir(), "refused: writable by others"),
                   kLogLinkEstablished, kLogAdminShutdown,
                   NetworkFsdText("boss", "127.0.0.1")}));
  EXPECT_EQ(HookNames(), Texts{"EXEC_DOWN"});
  EXPECT_EQ(ups_.Received().back(), 'S');
}

// A hook holds DaemonMutex, so the shutdown waits for it; what is served does not.
TEST_F(NetTest, FsdIsServedAtOnceWhileAHookRuns) {
  std::string started = dir_.File("hook-started");
  std::string go = dir_.File("hook-may-end");
  std::string script = dir_.File("hold.sh");
  WriteWholeFile(script, "touch " + started + "\nfor i in $(seq 200); do\n  [ -e " + go +
                             " ] && exit 0\n  sleep 0.1\ndone\n");
  ConfigureServer("EXEC_NOPOWER = sh " + script + "\n");
  StartServing();
  NetClient primary(port_);
  ASSERT_EQ(LogIn(&primary, "boss", "bosspass"), "");
  EXPECT_EQ(primary.Request("PRIMARY ups"), "OK PRIMARY-GRANTED");
  NetClient reader(port_);
  ups_.Do("status 10");
  ASSERT_TRUE(WaitUntil([&] { return FileExists(started); }));
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(primary.Request("FSD ups"), "OK FSD-SET");
  EXPECT_EQ(reader.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OB FSD\"");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(1));
  EXPECT_EQ(LogTexts().back(), kLogOnBattery);  // the hook still runs
  WriteWholeFile(go, "");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "poweroff\n");
  Texts log = EventTexts();
  EXPECT_EQ(Texts(log.end() - 3, log.end()),
            (Texts{kLogOnBattery, kLogAdminShutdown, NetworkFsdText("boss", "127.0.0.1")}));
}

TEST_F(NetTest, FsdWithoutThePrimaryRoleIsRefused) {
  ConfigureServer();
  StartServing();
  NetClient anonymous(port_);
  EXPECT_EQ(anonymous.Request("FSD ups"), "ERR ACCESS-DENIED");
  EXPECT_EQ(anonymous.Request("PRIMARY ups"), "ERR ACCESS-DENIED");
  NetClient secondary(port_);
  ASSERT_EQ(LogIn(&secondary, "mon", "monpass"), "");
  EXPECT_EQ(secondary.Request("FSD ups"), "ERR ACCESS-DENIED");
  EXPECT_EQ(secondary.Request("MASTER ups"), "ERR ACCESS-DENIED");
  NetClient wrong(port_);
  EXPECT_EQ(LogIn(&wrong, "boss", "monpass"), "LOGIN ups -> ERR ACCESS-DENIED");
  EXPECT_EQ(wrong.Request("FSD ups"), "ERR ACCESS-DENIED");
  ASSERT_TRUE(WaitForPolls('Q', 2));
  EXPECT_FALSE(FileExists(Record()));
  EXPECT_EQ(EventTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                                 RefusedLoginsText("boss", "127.0.0.1", 1)}));
  EXPECT_EQ(secondary.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");
}

// A session that took the primary role loses it once a reload demotes its account:
// its FSD is refused, and nothing shuts down.
TEST_F(NetTest, ASessionLosesThePrimaryRoleAReloadTakesFromItsAccount) {
  ConfigureServer();
  StartServing();
  ChildProcess& daemon = *daemons_.back();
  NetClient boss(port_);
  ASSERT_EQ(LogIn(&boss, "boss", "bosspass"), "");
  ASSERT_EQ(boss.Request("PRIMARY ups"), "OK PRIMARY-GRANTED");
  WriteWholeFile(Users(), "boss bosspass secondary\nmon monpass secondary\n");
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(WaitForLog(ReloadedText(Config())));
  std::string reply = boss.Request("FSD ups");
  EXPECT_TRUE(reply == "ERR ACCESS-DENIED" || reply.empty()) << reply;
  ASSERT_TRUE(WaitForPolls('Q', 2));
  EXPECT_FALSE(FileExists(Record()));
  for (const std::string& text : LogTexts()) {
    EXPECT_EQ(text.find("Network FSD"), std::string::npos) << text;
  }
}

TEST_F(NetTest, LocalRebootRequestWaitsForTheSecondariesToo) {
  ConfigureServer("HOSTSYNC = 20\n");
  StartServing();
  NetClient secondary(port_);
  ASSERT_EQ(LogIn(&secondary, "mon", "monpass"), "");
  StartClient("-reboot");
  ASSERT_TRUE(
      WaitForLog("Waiting for secondaries to log out: 1 logged in, at most 20 s"));
  EXPECT_EQ(secondary.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OL FSD\"");
  EXPECT_FALSE(FileExists(Record()));
  secondary.Send("LOGOUT\n");  // closing the connection ends the session as well
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "reboot\n");
  Texts log = EventTexts();
  EXPECT_EQ(Texts(log.end() - 3, log.end()),
            (Texts{kLogAdminReboot,
                   "Waiting for secondaries to log out: 1 logged in, at most 20 s",
                   kLogAllSecondariesLeft}));
}

// Every network setting of the new file holds for the first request after the
// reload line: the new address and not the old, the new name, reads only after a
// login, the new accounts (a session whose login no longer holds is closed).
TEST_F(NetTest, ReloadServesTheNewNetworkSettingsAtOnce) {
  ConfigureServer();
  StartServing();
  ChildProcess& daemon = *daemons_.back();
  int old_port = port_;
  NetClient old_session(old_port);
  ASSERT_EQ(LogIn(&old_session, "mon", "monpass"), "");
  int new_port = FreeLocalPort();
  std::string users = dir_.File("users-new");
  WriteWholeFile(users, "chief chiefpass primary\nmon monpass-new secondary\n");
  ASSERT_EQ(chmod(users.c_str(), 0600), 0);
  Configure("LISTEN = 127.0.0.1:" + std::to_string(new_port) + "\nUSERS_FILE = " + users +
            "\nUPS_NAME = rack\nANONYMOUS_READ = off\n");
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(WaitForLog(ReloadedText(Config())));

  NetClient old_address(old_port);
  EXPECT_EQ(old_address.Request("NETVER"), "") << "the old address still serves";
  NetClient client(new_port);
  EXPECT_EQ(client.Request("GET VAR rack ups.status"), "ERR ACCESS-DENIED");
  EXPECT_EQ(client.Request("USERNAME chief"), "OK");
  EXPECT_EQ(client.Request("PASSWORD chiefpass"), "OK");
  EXPECT_EQ(client.Request("LOGIN rack"), "OK");
  EXPECT_EQ(client.Request("GET VAR rack ups.status"), "VAR rack ups.status \"OL\"");
  EXPECT_EQ(client.Request("GET VAR ups ups.status"), "ERR UNKNOWN-UPS");
  // mon's password changed: the old session is closed, the old password refused.
  EXPECT_EQ(old_session.Request("GET VAR rack ups.status"), "");
  NetClient stale(new_port);
  EXPECT_EQ(stale.Request("USERNAME mon"), "OK");
  EXPECT_EQ(stale.Request("PASSWORD monpass"), "OK");
  EXPECT_EQ(stale.Request("LOGIN rack"), "ERR ACCESS-DENIED");

  // LISTEN emptied: nothing is served, and the sessions are closed.
  Configure("");
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(WaitForLog(ReloadedText(Config()), 2));
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(NetClient(new_port).Request("NETVER"), "");
  // And set again: served again.
  ConfigureServer();
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(WaitForLog(ReloadedText(Config()), 3));
  EXPECT_EQ(NetClient(port_).Request("GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");

  // A file the reload refuses changes nothing of what is served.
  int refused_port = FreeLocalPort();
  Configure("LISTEN = 127.0.0.1:" + std::to_string(refused_port) + "\nUSERS_FILE = " +
            Users() + "\nSHUTDOWN_DELAY = 1s\n");
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(WaitForLog(ReloadRefusedText("1 problem in the file")));
  EXPECT_EQ(NetClient(port_).Request("GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");
  EXPECT_EQ(NetClient(refused_port).Request("NETVER"), "");
}

TEST_F(NetTest, EveryListenEntryIsServedAndProblemsAreLoggedAtStart) {
  int second = FreeLocalPort();
  int first = FreeLocalPort();
  int busy = FreeLocalPort();
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(busy));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  // This LISTEN line comes after the fixture's, and replaces it.
  ConfigureServer("LISTEN = 127.0.0.1:" + std::to_string(first) +
                  ", [::1]:" + std::to_string(second) +
                  " bogus 127.0.0.1:" + std::to_string(busy) + "\n");
  ASSERT_EQ(chmod(Users().c_str(), 0640), 0);
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  EXPECT_EQ(
      LogTexts(),
      (Texts{kLogStarted,
             "WARNING: config line 10: LISTEN: \"bogus\" is no numeric address to "
             "listen on (ADDRESS or ADDRESS:PORT, a port of 1 to 65535, an IPv6 address "
             "in brackets)",
             "Users file \"" + Users() +
                 "\" is readable by group or others: its accounts are not used",
             "Cannot listen on 127.0.0.1 port " + std::to_string(busy) +
                 ": Address already in use (error 98)",
             // Each address it serves on, once.
             ServingText("ups", "127.0.0.1", first), ServingText("ups", "::1", second),
             kLogLinkEstablished}));
  close(taken);

  int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(static_cast<uint16_t>(second));
  local.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(v6, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(send(v6, "LIST UPS\n", 9, MSG_NOSIGNAL), 9);
  char reply[64] = "";
  ASSERT_GT(recv(v6, reply, sizeof reply - 1, 0), 0);
  EXPECT_EQ(std::string(reply).substr(0, 15), "BEGIN LIST UPS\n");
  close(v6);
  // Without a usable users file nobody logs in.
  NetClient client(first);
  EXPECT_EQ(LogIn(&client, "mon", "monpass"), "LOGIN ups -> ERR ACCESS-DENIED");
}

// The descriptors and threads of a running daemon.
struct ProcessView {
  size_t threads = 0;
  size_t sockets = 0;
  size_t event_polls = 0;
};

ProcessView ViewOf(pid_t pid) {
  ProcessView view;
  std::string base = "/proc/" + std::to_string(pid);
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) view.threads += entry->d_name[0] != '.';
    closedir(tasks);
  }
  if (DIR* fds = opendir((base + "/fd").c_str())) {
    while (dirent* entry = readdir(fds)) {
      char target[256] = "";
      std::string link = base + "/fd/" + entry->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string text(target, static_cast<size_t>(n));
      view.sockets += text.rfind("socket:", 0) == 0;
      view.event_polls += text.find("eventpoll") != std::string::npos;
    }
    closedir(fds);
  }
  return view;
}

TEST_F(NetTest, WithoutListenNothingListensAndWithItNothingWakesWhileNoClient) {
  // An idle limit shorter than the watch below: a look for idle connections
  // while there is none would show as a wake-up.
  environment["TERNOX_NET_IDLE_SECONDS"] = "1";
  Configure();
  ChildProcess& plain = StartDaemon();
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ASSERT_TRUE(WaitForPolls('Q', 1));
  ProcessView without = ViewOf(plain.pid());
  EXPECT_EQ(without.sockets, 1u);  // the control socket
  EXPECT_EQ(without.event_polls, 0u);
  plain.KillGroup();
  plain.Wait();

  unlink(Log().c_str());
  ConfigureServer();
  StartServing();
  ChildProcess& daemon = *daemons_.back();
  ASSERT_TRUE(WaitForPolls('Q', 1));
  // The daemon holds the listener, its channel to the server and the control
  // socket, and one thread more: the server's keeper.
  ProcessView with = ViewOf(daemon.pid());
  EXPECT_EQ(with.threads, without.threads + 1);
  EXPECT_EQ(with.sockets, 3u);
  EXPECT_EQ(with.event_polls, 1u);
  // The server's process: one thread, the listener and its channel.
  pid_t server = ServerProcessOf(daemon.pid());
  ASSERT_GT(server, 0);
  ProcessView served = ViewOf(server);
  EXPECT_EQ(served.threads, 1u);
  EXPECT_EQ(served.sockets, 2u);
  EXPECT_EQ(served.event_polls, 1u);
  // The connections of StartServing are closed; the keeper and the server sleep in
  // their waits.
  long keeper_before = -1, server_before = -1;
  ASSERT_TRUE(WaitUntil([&] {
    keeper_before = ServerThreadSwitches(daemon.pid());
    server_before = ServerThreadSwitches(server);
    return keeper_before >= 0 && server_before >= 0;
  }));
  ASSERT_TRUE(WaitForPolls('Q', 2));
  EXPECT_EQ(ServerThreadSwitches(daemon.pid()), keeper_before);
  EXPECT_EQ(ServerThreadSwitches(server), server_before);
}

TEST_F(NetTest, SilentClientIsClosedAfterTheIdleLimitAndAnAskingOneIsNot) {
  environment["TERNOX_NET_IDLE_SECONDS"] = "2";
  ConfigureServer();
  StartServing();
  auto start = std::chrono::steady_clock::now();
  NetClient silent(port_);
  NetClient asking(port_);
  ASSERT_EQ(asking.Request("NETVER"), "1.3");
  // The asking one asks every half second, while the silent one is watched.
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  while (!silent.WaitForClose(milliseconds(500)) && elapsed() < seconds(4))
    ASSERT_EQ(asking.Request("NETVER"), "1.3");
  ASSERT_TRUE(silent.closed());
  EXPECT_GE(elapsed(), milliseconds(1990));
  EXPECT_LT(elapsed(), seconds(3));
  // Past another idle limit: asking keeps it open.
  auto closed_at = elapsed();
  while (elapsed() - closed_at < milliseconds(2500)) {
    ASSERT_FALSE(asking.WaitForClose(milliseconds(500)));
    ASSERT_EQ(asking.Request("NETVER"), "1.3");
  }
  // Once it is silent too, it goes the same way.
  EXPECT_FALSE(asking.WaitForClose(milliseconds(1500)));
  EXPECT_TRUE(asking.WaitForClose(seconds(2)));
}

// The idle are found in the order of the connections' last requests: one that came
// first and keeps asking leaves no later silent one open.
TEST_F(NetTest, AnAskingClientThatCameFirstKeepsNoSilentOneOpen) {
  environment["TERNOX_NET_IDLE_SECONDS"] = "2";
  ConfigureServer();
  StartServing();
  NetClient asking(port_);
  ASSERT_EQ(asking.Request("NETVER"), "1.3");
  auto start = std::chrono::steady_clock::now();
  NetClient silent(port_);
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  while (!silent.WaitForClose(milliseconds(500)) && elapsed() < seconds(5))
    ASSERT_EQ(asking.Request("NETVER"), "1.3");
  ASSERT_TRUE(silent.closed());
  EXPECT_LT(elapsed(), seconds(3));
  EXPECT_FALSE(asking.closed());
}

}  // namespace

// Readers and command tools with an account, and the small replies, as upsd gives
// them; upscmd and upsrw are the real clients.
TEST_F(NetTest, ClientsWithAnAccountAreAnsweredAsUpsdAnswersThem) {
  ConfigureServer("ANONYMOUS_READ = off\n");
  StartServing();
  NetClient reader(port_);
  EXPECT_EQ(reader.Request("GET VAR ups ups.status"), "ERR ACCESS-DENIED");
  EXPECT_EQ(reader.Request("USERNAME mon"), "OK");
  EXPECT_EQ(reader.Request("LOGIN ups"), "ERR PASSWORD-REQUIRED");
  EXPECT_EQ(reader.Request("PASSWORD monpass"), "OK");
  EXPECT_EQ(reader.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");
  // Reading made no session the shutdown would wait for.
  EXPECT_EQ(reader.Request("GET NUMLOGINS ups"), "NUMLOGINS ups 0");
  EXPECT_EQ(reader.Request(""), "ERR UNKNOWN-COMMAND");
  EXPECT_EQ(reader.Request("GET TRACKING"), "OFF");
  EXPECT_EQ(reader.Request("GET CMDDESC ups beeper.toggle"),
            "CMDDESC ups beeper.toggle \"Description unavailable\"");
  NetClient stranger(port_);
  EXPECT_EQ(stranger.Request("LOGIN ups"), "ERR USERNAME-REQUIRED");

  for (const char* tool : {"/usr/bin/upscmd", "/usr/bin/upsrw"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " missing: nut-client";
  }
  static const struct {
    std::vector<std::string> argv;
    const char* reply;
  } kTools[] = {
      {{"/usr/bin/upscmd", "-u", "mon", "-p", "monpass", "WHERE", "beeper.toggle"},
       "ERR CMD-NOT-SUPPORTED"},
      {{"/usr/bin/upsrw", "-s", "ups.status=OB", "-u", "mon", "-p", "monpass", "WHERE"},
       "ERR READONLY"},
      {{"/usr/bin/upscmd", "-u", "mon", "-p", "wrong", "WHERE", "beeper.toggle"},
       "ERR ACCESS-DENIED"},
  };
  for (const auto& tool : kTools) {
    std::vector<std::string> argv = tool.argv;
    for (std::string& word : argv) {
      if (word == "WHERE") word = Where();
    }
    ChildOptions options;
    options.stderr_path = dir_.File("tool.err");
    std::string output;
    EXPECT_NE(RunToEnd(argv, &output, options), 0);
    std::string said = output + ReadWholeFile(dir_.File("tool.err"));
    EXPECT_NE(said.find(tool.reply), std::string::npos) << argv[0] << ": " << said;
  }
}

// Logins and logouts are logged as they come, the first five of a minute; the rest
// of that minute are counted, and the count is logged once the minute is over.
TEST_F(NetTest, LoginsAndLogoutsAreLoggedWithinABound) {
  ConfigureServer();
  StartServing();
  EXPECT_EQ(LogCount(ServingText("ups", "127.0.0.1", port_)), 1u);
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    NetClient client(port_);
    ASSERT_EQ(LogIn(&client, "mon", "monpass"), "");
    EXPECT_EQ(client.Request("LOGOUT"), "OK Goodbye");
  }
  // A reader with an account, and a refused login, are no sessions.
  NetClient reader(port_);
  EXPECT_EQ(reader.Request("USERNAME boss"), "OK");
  EXPECT_EQ(reader.Request("PASSWORD wrong"), "OK");
  EXPECT_EQ(reader.Request("LOGIN ups"), "ERR ACCESS-DENIED");
  std::string login = NetworkLoginText("mon", "127.0.0.1");
  std::string logout = NetworkLogoutText("mon", "127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return LogCount(login) + LogCount(logout) == 5; }));
  std::string count = NetworkSessionsUntoldText(11);
  ASSERT_TRUE(WaitForLog(count, 1, seconds(75))) << testing::PrintToString(LogTexts());
  EXPECT_GE(std::chrono::steady_clock::now() - started, seconds(59));
  EXPECT_EQ(LogCount(login), 3u);
  EXPECT_EQ(LogCount(logout), 2u);
  // A new minute begins with the next line.
  NetClient late(port_);
  ASSERT_EQ(LogIn(&late, "boss", "bosspass"), "");
  EXPECT_TRUE(WaitForLog(NetworkLoginText("boss", "127.0.0.1")));
}
