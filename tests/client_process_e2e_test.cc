// A secondary's network client as a process of its own: who holds the connection
// to the served UPS, what the root daemon maps, and what the daemon does with a
// client that ends or sends what it may not.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log/log_texts.h"
#include "net/channel.h"
#include "net/tls.h"
#include "tests/fake_ups_server.h"
#include "tests/process_watch.h"
#include "tests/secondary_daemon.h"

namespace {

constexpr char kLogin[] = "NETWORK_USER = mon\nNETWORK_PASSWORD = secret\n";

class Secondary : public SecondaryDaemon {
 public:
  pid_t Pid() { return daemons_.back()->pid(); }
  // The network client, once there is one other than `not_this`; -1 when none came.
  pid_t WaitForClient(pid_t not_this = -1) {
    pid_t client = -1;
    WaitUntil([&] {
      client = ChildProcessOf(Pid(), kClientProcessWord);
      return client > 0 && client != not_this;
    });
    return client != not_this ? client : -1;
  }
};

// The inodes of the TCP sockets connected to `port` on 127.0.0.1.
std::vector<unsigned long> SocketsTo(int port) {
  std::vector<unsigned long> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    long remote = std::strtol(there.substr(there.find(':') + 1).c_str(), nullptr, 16);
    if (remote == port && state == "01" && inode != 0) inodes.push_back(inode);
  }
  return inodes;
}

// True when the process maps a file whose path holds `name`.
bool Maps(pid_t pid, const std::string& name) {
  return ReadWholeFile("/proc/" + std::to_string(pid) + "/maps").find(name) !=
         std::string::npos;
}

// End to end over TLS with a pin: the connection is the client's alone, a process
// that is neither root nor the daemon, in its sandbox; the daemon maps no TLS code.
TEST(ClientProcessTest, TheConnectionAndTlsLiveInTheClientAlone) {
  std::string key, certificate, problem;
  ASSERT_TRUE(MakeSelfSignedCredentials({"127.0.0.1"}, &key, &certificate, &problem));
  Fingerprint fingerprint{};
  ASSERT_TRUE(CertificateFingerprint(certificate, &fingerprint, &problem));
  FakeUpsServer ups(ServerManner::kAnswers, "OB");
  ups.OfferTls(certificate, key);
  Secondary secondary;
  secondary.Configure(ups.PortSetting(), "NETWORK_TLS = required\nNETWORK_FINGERPRINT = " +
                                             FingerprintText(fingerprint) + "\n" + kLogin);
  secondary.StartDaemon();
  ASSERT_TRUE(secondary.WaitForLog(kLogOnBattery));
  EXPECT_EQ(ups.Requests().front(), "STARTTLS");
  pid_t daemon = secondary.Pid();
  pid_t client = secondary.WaitForClient();
  ASSERT_GT(client, 0);
  // Every connection to the server that a process holds is the client's.
  size_t held = 0;
  for (unsigned long socket : SocketsTo(ups.port())) {
    std::vector<pid_t> holders = HoldersOf(socket);
    EXPECT_TRUE(holders.empty() || holders == std::vector<pid_t>{client})
        << testing::PrintToString(holders);
    held += !holders.empty();
  }
  EXPECT_GE(held, 1u);
  EXPECT_FALSE(Maps(daemon, "libssl"));
  EXPECT_FALSE(Maps(daemon, "ternox-tls"));
  EXPECT_TRUE(Maps(client, "ternox-tls"));
  // Root's client is another user; any other daemon's stays its user, sandboxed.
  std::string uid = StatusField(client, "Uid");
  if (geteuid() == 0) {
    EXPECT_NE(uid.substr(0, uid.find('\t')), "0") << uid;
  }
  EXPECT_EQ(StatusField(client, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(client, "Seccomp"), "2");
  EXPECT_EQ(StatusField(client, "CapEff"), "0000000000000000");
  EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(client) + "/comm"),
            std::string(kClientProcessName) + "\n");
}

// A client that sends what it may not (a line of the daemon's own, an answer to a
// poll not asked, a status it was not asked for) is ended and replaced, its message
// carried out in nothing; a client that is killed is replaced. Neither is a status.
TEST(ClientProcessTest, AClientThatMisbehavesOrEndsIsReplacedAndNeverAStatus) {
  FakeUpsServer ups(ServerManner::kAnswers, "OL");
  Secondary secondary;
  secondary.Configure(ups.PortSetting(), kLogin);
  secondary.StartDaemon();
  ASSERT_TRUE(secondary.WaitForLog(kLogLinkEstablished));
  const std::string kCases[] = {
      EncodeClientLog(kLogSystemShutdown),
      EncodePollResult(1u << 30, 0, "OB LB FSD"),
      EncodeLoggedOut(1u << 30),
  };
  pid_t client = secondary.WaitForClient();
  for (const std::string& message : kCases) {
    ASSERT_GT(client, 0);
    int channel = StealChannel(client);
    if (channel < 0) GTEST_SKIP() << "pidfd_getfd is not available here";
    // The client itself must not answer meanwhile.
    ASSERT_EQ(kill(client, SIGSTOP), 0);
    ASSERT_EQ(send(channel, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
    close(channel);
    // Ended, and another started; the line is logged once until a poll works.
    ASSERT_TRUE(WaitUntil([&] { return kill(client, 0) != 0; }));
    ASSERT_TRUE(secondary.WaitForLog(kLogNetworkClientMisbehaved));
    client = secondary.WaitForClient(client);
  }
  ASSERT_GT(client, 0);
  // Polls go on through the new client.
  ups.SetStatus("OB");
  ASSERT_TRUE(secondary.WaitForLog(kLogOnBattery));
  // It has answered: killed, it is replaced at the next poll.
  ASSERT_EQ(kill(client, SIGKILL), 0);
  ASSERT_TRUE(secondary.WaitForLog(NetworkClientEndedText(128 + SIGKILL, 0)));
  ASSERT_GT(secondary.WaitForClient(client), 0);
  ups.SetStatus("OL");
  ASSERT_TRUE(secondary.WaitForLog(kLogPowerRestored));
  for (const std::string& text : secondary.LogTexts()) {
    EXPECT_NE(text, kLogSystemShutdown);
    EXPECT_EQ(text.find("FSD"), std::string::npos) << text;
    EXPECT_NE(text, kLogBatteryLow);
  }
  EXPECT_EQ(secondary.RecordText(), "");
}

// A client that ends at every start, before it has answered a poll, is started
// again after pauses that double (each logged once), while the polls go on failing
// at once; once it can run again it is back within one pause, and a client that
// had answered is started again at the next poll.
TEST(ClientProcessTest, AClientThatEndsAtEveryStartIsStartedAgainAfterDoublingPauses) {
  // The server never answers: a client takes 2 s over its first poll, time enough
  // to end it before it answers.
  auto silent = std::make_unique<FakeUpsServer>(ServerManner::kNeverAnswers, "OL");
  uint16_t port = silent->port();
  Secondary secondary;
  secondary.Configure(silent->PortSetting(), kLogin);
  secondary.StartDaemon();
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> starts;
  pid_t last = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        pid_t client = ChildProcessOf(secondary.Pid(), kClientProcessWord);
        if (client > 0 && client != last) {
          starts.push_back(Clock::now());
          kill(client, SIGKILL);
          last = client;
        }
        return secondary.LogCount(NetworkClientEndedText(128 + SIGKILL, 8)) > 0;
      },
      std::chrono::seconds(40)))
      << testing::PrintToString(secondary.LogTexts());
  // Each pause once, in its order, and nothing between the client's starts longer
  // than its pause and a poll.
  std::vector<std::string> pauses;
  for (const std::string& text : secondary.LogTexts()) {
    if (text.rfind("Network client ended (", 0) == 0) pauses.push_back(text);
  }
  EXPECT_EQ(pauses, (std::vector<std::string>{
                        NetworkClientEndedText(128 + SIGKILL, 1),
                        NetworkClientEndedText(128 + SIGKILL, 2),
                        NetworkClientEndedText(128 + SIGKILL, 4),
                        NetworkClientEndedText(128 + SIGKILL, 8),
                    }));
  ASSERT_EQ(starts.size(), 4u);
  for (size_t i = 1; i < starts.size(); ++i) {
    auto pause = std::chrono::seconds(1 << (i - 1));
    EXPECT_GE(starts[i] - starts[i - 1], pause) << i;
  }
  // The server answers again: a client is started within the pause and a poll, and
  // the link comes back.
  silent.reset();
  FakeUpsServer answering(ServerManner::kAnswers, "OL", port);
  auto back = Clock::now();
  pid_t client = secondary.WaitForClient(last);
  ASSERT_GT(client, 0);
  EXPECT_LT(Clock::now() - back, std::chrono::milliseconds(8000 + 2000));
  ASSERT_TRUE(secondary.WaitForLog(kLogLinkEstablished));
  // This one answered: when it ends, the next starts at the next poll.
  ASSERT_EQ(kill(client, SIGKILL), 0);
  ASSERT_TRUE(secondary.WaitForLog(NetworkClientEndedText(128 + SIGKILL, 0)));
  auto ended = Clock::now();
  ASSERT_GT(secondary.WaitForClient(client), 0);
  EXPECT_LT(Clock::now() - ended, std::chrono::milliseconds(1500 + 1000));
}

}  // namespace
