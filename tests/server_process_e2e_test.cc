// The network server as a process of its own: who holds a client's connection,
// what the daemon does when the server ends, and what it does with messages the
// server may not send.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/restart_delay.h"
#include "log/log_texts.h"
#include "net/channel.h"
#include "tests/net_fixture.h"
#include "tests/process_watch.h"
#include "tests/tls_client.h"

namespace {

// The socket inode of the server's side of `client`'s connection, from the
// kernel's table of TCP sockets; 0 when it is not found.
unsigned long ServerSideInode(const NetClient& client, int server_port) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  int client_port = ntohs(local.sin_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    auto port_of = [](const std::string& address) {
      return std::strtol(address.substr(address.find(':') + 1).c_str(), nullptr, 16);
    };
    if (port_of(here) == server_port && port_of(there) == client_port) return inode;
  }
  return 0;
}

// Where the descriptor `fd` of `pid` leads.
std::string DescriptorTarget(pid_t pid, int fd) {
  char target[256] = "";
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> fds;
  std::string base = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* listing = opendir(base.c_str())) {
    while (dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
    }
    closedir(listing);
  }
  return fds;
}

class ServerProcessTest : public NetTest {
 protected:
  // The server process, once there is one other than `not_this`.
  pid_t WaitForServer(pid_t not_this = -1) {
    pid_t server = -1;
    WaitUntil([&] {
      server = ServerProcessOf(daemons_.back()->pid());
      return server > 0 && server != not_this;
    });
    return server != not_this ? server : -1;
  }
};

// A server that keeps ending is started again after 1, 2, 4 ... s, never after more
// than a minute.
TEST(RestartDelayTest, DoublesUpToAMinute) {
  std::vector<int64_t> delays{kFirstRestartDelayMs};
  while (delays.size() < 9) delays.push_back(NextRestartDelayMs(delays.back()));
  EXPECT_EQ(delays, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000,
                                          60000, 60000}));
}

TEST_F(ServerProcessTest, TheConnectionIsHeldByTheServerProcessAlone) {
  ConfigureServer();
  StartServing();
  pid_t daemon = daemons_.back()->pid();
  NetClient client(port_);
  ASSERT_EQ(client.Request("NETVER"), "1.3");
  unsigned long inode = ServerSideInode(client, port_);
  ASSERT_NE(inode, 0u);
  pid_t server = ServerProcessOf(daemon);
  ASSERT_GT(server, 0);
  EXPECT_NE(server, daemon);
  EXPECT_EQ(HoldersOf(inode), std::vector<pid_t>{server});
  // Named as what it is in process lists, not after the path it was started by.
  EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(server) + "/comm"),
            std::string(kServerProcessName) + "\n");
  // Not root by any of its ids, no capability, no way to gain one, and the
  // system call filter on.
  for (const char* ids : {"Uid", "Gid"}) {
    std::istringstream values(StatusField(server, ids));
    std::string id;
    for (int i = 0; i < 4 && values >> id; ++i) EXPECT_NE(id, "0") << ids << " " << i;
  }
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd"})
    EXPECT_EQ(StatusField(server, set), "0000000000000000") << set;
  EXPECT_EQ(StatusField(server, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(server, "Seccomp"), "2");
  // Standard input, output and error lead nowhere; the rest are sockets, the
  // wait's own handle and a copy of standard input kept in reserve.
  for (int fd : OpenDescriptors(server)) {
    std::string target = DescriptorTarget(server, fd);
    SCOPED_TRACE(std::to_string(fd) + " -> " + target);
    if (fd <= 2) {
      EXPECT_EQ(target, "/dev/null");
    } else {
      EXPECT_TRUE(target.rfind("socket:", 0) == 0 || target == "anon_inode:[eventpoll]" ||
                  target == "/dev/null");
    }
  }
  EXPECT_TRUE(DescriptorTarget(server, kServerChannelHandle).rfind("socket:", 0) == 0);
}

// The daemon logs the server's end and starts it again, 1 s later the first time
// and 2 s the next; what happened meanwhile is served by the new one.
TEST_F(ServerProcessTest, AKilledServerIsLoggedAndReplacedWithTheStateOfNow) {
  ConfigureServer();
  StartServing();
  pid_t first = WaitForServer();
  ASSERT_GT(first, 0);
  NetClient session(port_);
  ASSERT_EQ(LogIn(&session, "mon", "monpass"), "");

  ASSERT_EQ(kill(first, SIGKILL), 0);
  auto killed = std::chrono::steady_clock::now();
  ups_.Do("status 10");  // the power fails while no server runs
  ASSERT_TRUE(WaitForLog(NetworkServerEndedText(128 + SIGKILL, 1)));
  EXPECT_TRUE(session.WaitForClose());
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  pid_t second = WaitForServer(first);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(WaitUntil([&] { return UpsStatus() == "OB"; }, std::chrono::seconds(5)))
      << UpsStatus() << ReadWholeFile(dir_.File("upsc.err")) << ReadWholeFile(Log());
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(5));
  NetClient again(port_);
  EXPECT_EQ(LogIn(&again, "mon", "monpass"), "") << "the accounts came with it";

  ASSERT_EQ(kill(second, SIGKILL), 0);
  ASSERT_TRUE(WaitForLog(NetworkServerEndedText(128 + SIGKILL, 2)));
  ASSERT_GT(WaitForServer(second), 0);
  ASSERT_TRUE(WaitUntil([&] { return UpsStatus() == "OB"; }, std::chrono::seconds(5)));
}

// A server stopped while the shutdown waits answers nobody: no secondary could learn
// of FSD or log out through it. It is seen within a few seconds, ended and started
// again; its secondary is waited for still, and its logout through the new server
// ends the wait long before HOSTSYNC.
TEST_F(ServerProcessTest, AServerStoppedDuringTheWaitIsEndedAndItsSecondaryStillWaitedFor) {
  ConfigureServer("HOSTSYNC = 30\n");
  StartServing();
  pid_t first = WaitForServer();
  ASSERT_GT(first, 0);
  NetClient secondary(port_);
  ASSERT_EQ(LogIn(&secondary, "mon", "monpass"), "");
  ups_.Do("status 40");
  ASSERT_TRUE(WaitForLog("Waiting for secondaries to log out: 1 logged in, at most 30 s"));
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }  // should it outlive a failed test
  } resume{first};
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForLog(NetworkServerNotAnsweringText(2)));
  ASSERT_TRUE(WaitForLog(NetworkServerEndedText(128 + SIGKILL, 0)));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(6));
  EXPECT_TRUE(WaitForLog(SessionsKeptWaitedText(1)));
  EXPECT_TRUE(WaitUntil([&] { return kill(first, 0) != 0; }));
  ASSERT_GT(WaitForServer(first), 0);
  // Still waited for: its account has not logged in again and left.
  EXPECT_FALSE(FileExists(Record()));
  NetClient again(port_);
  ASSERT_EQ(LogIn(&again, "mon", "monpass"), "");
  EXPECT_EQ(again.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OB LB FSD\"");
  EXPECT_FALSE(FileExists(Record()));
  EXPECT_EQ(again.Request("LOGOUT"), "OK Goodbye");
  ASSERT_TRUE(WaitForRecord());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20));
  std::vector<std::string> log = LogTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), kLogAllSecondariesLeft), log.end());
  for (const std::string& text : log)
    EXPECT_EQ(text.rfind("HOSTSYNC ran out", 0), std::string::npos) << text;
}

// A server that ends while no address is to be served is not started again, and
// its keeper sleeps until a reload lists one again.
TEST_F(ServerProcessTest, WithNothingToServeAnEndedServerIsNotStartedAgain) {
  ConfigureServer();
  StartServing();
  pid_t daemon = daemons_.back()->pid();
  pid_t first = WaitForServer();
  ASSERT_GT(first, 0);
  std::string listen = ReadWholeFile(Config());
  Configure("");
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  ASSERT_TRUE(WaitForLog(ReloadedText(Config())));
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitForLog(NetworkServerEndedText(128 + SIGKILL, 1)));
  long before = -1;
  ASSERT_TRUE(WaitUntil([&] { return (before = ServerThreadSwitches(daemon)) >= 0; }));
  ASSERT_TRUE(WaitForPolls('Q', 2));
  EXPECT_EQ(ServerThreadSwitches(daemon), before) << "the keeper woke without cause";
  EXPECT_EQ(ServerProcessOf(daemon), -1);

  WriteWholeFile(Config(), listen);
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  ASSERT_TRUE(WaitForLog(ReloadedText(Config()), 2));
  EXPECT_TRUE(WaitUntil([&] { return NetClient(port_).Request("NETVER") == "1.3"; }));
}

// The server is sent every setting it serves by, also a UPS_NAME that is a problem
// of the configuration (its blank is no name's): it serves all the same.
TEST_F(ServerProcessTest, ANameThatIsNoNameIsServedAllTheSame) {
  ConfigureServer("UPS_NAME = two words\n");
  StartServing();
  NetClient client(port_);
  EXPECT_EQ(client.Request("LIST UPS"), "BEGIN LIST UPS");
  EXPECT_EQ(client.ReadLine(), "UPS two?words \"UPS watched by Ternox\"");
}

// TLS that a reload turns on needs a server that loaded its TLS module before its
// sandbox: another one is started. A certificate that a reload changes is taken
// by the server that runs, inside its sandbox, and its sessions stay.
TEST_F(ServerProcessTest, TlsThatAReloadTurnsOnOrChangesIsServed) {
  ConfigureServer();
  StartServing();
  pid_t daemon = daemons_.back()->pid();
  pid_t clear = WaitForServer();
  ASSERT_GT(clear, 0);
  std::string pairs[2][2];  // key, certificate
  std::string fingerprints[2];
  for (int i = 0; i < 2; ++i) {
    std::string problem;
    ASSERT_TRUE(MakeSelfSignedCredentials({"ups-host"}, &pairs[i][0], &pairs[i][1], &problem));
    Fingerprint fingerprint{};
    ASSERT_TRUE(CertificateFingerprint(pairs[i][1], &fingerprint, &problem));
    fingerprints[i] = FingerprintText(fingerprint);
  }
  auto serve_pair = [&](int i) {
    std::string key = dir_.File("server" + std::to_string(i) + ".key");
    std::string certificate = dir_.File("server" + std::to_string(i) + ".crt");
    WriteWholeFile(key, pairs[i][0]);
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    WriteWholeFile(certificate, pairs[i][1]);
    WriteConfig(ups_.device(), "LISTEN = 127.0.0.1:" + std::to_string(port_) +
                                   "\nUSERS_FILE = " + Users() +
                                   "\nTLS = on\nTLS_CERTIFICATE = " + certificate +
                                   "\nTLS_KEY = " + key + "\n");
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    ASSERT_TRUE(WaitForLog(ReloadedText(Config()), static_cast<size_t>(i + 1)));
  };

  serve_pair(0);
  EXPECT_TRUE(WaitForLog(kLogNetworkServerRestartedForTls));
  pid_t secure = WaitForServer(clear);
  ASSERT_GT(secure, 0);
  TlsClient first(port_);
  ASSERT_TRUE(WaitUntil([&] { return first.StartTls().empty(); }));
  EXPECT_EQ(first.PeerFingerprint(), fingerprints[0]);
  EXPECT_EQ(first.Request("USERNAME mon"), "OK");
  EXPECT_EQ(first.Request("PASSWORD monpass"), "OK");
  EXPECT_EQ(first.Request("LOGIN ups"), "OK");

  serve_pair(1);
  TlsClient second(port_);
  ASSERT_EQ(second.StartTls(), "");
  EXPECT_EQ(second.PeerFingerprint(), fingerprints[1]);
  EXPECT_EQ(second.Request("GET NUMLOGINS ups"), "NUMLOGINS ups 1");
  EXPECT_EQ(ServerProcessOf(daemon), secure);
  EXPECT_EQ(StatusField(secure, "Seccomp"), "2");
}

// What the daemon does with a message the server may not send: it ends that server
// (logged once) and starts another, and carries out nothing of what it asked.
TEST_F(ServerProcessTest, AServerThatSendsWhatItMayNotIsEndedAndNotObeyed) {
  ConfigureServer();
  StartServing();
  struct Case {
    const char* what;
    std::string message;
    bool with_descriptor = false;  // no message of the server's carries one
  };
  // Each ends a server, and the next waits twice as long to start: a few cases.
  std::string waited = EncodeWaitedSession(1, true, false, "mon");
  const Case kCases[] = {
      {"FSD of a secondary's account", EncodeForceShutdown("mon", "127.0.0.1")},
      {"FSD of no account", EncodeForceShutdown("nobody", "127.0.0.1")},
      {"a message cut short", waited.substr(0, waited.size() - 1)},
      {"FSD of the primary's account carrying a descriptor",
       EncodeForceShutdown("boss", "127.0.0.1"), true},
  };
  pid_t server = WaitForServer();
  size_t ended = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(server, 0);
    int channel = StealChannel(server);
    if (channel < 0) GTEST_SKIP() << "pidfd_getfd is not available here";
    // The server itself must not read what the daemon sends meanwhile.
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    int carried = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(carried, 0);
    int send_error =
        SendChannelMessage(channel, c.message, c.with_descriptor ? carried : -1, true);
    close(carried);
    close(channel);
    if (c.with_descriptor && send_error == EPERM) {
      // This kernel lets the daemon's end refuse handles: none reaches the daemon.
      ASSERT_EQ(kill(server, SIGCONT), 0);
      continue;
    }
    ASSERT_EQ(send_error, 0) << strerror(send_error);
    ++ended;
    ASSERT_TRUE(WaitForLog(kLogNetworkServerMisbehaved, ended));
    ASSERT_TRUE(WaitForLog(NetworkServerEndedText(128 + SIGKILL, 1), 1));
    server = WaitForServer(server);
    ASSERT_TRUE(WaitUntil([&] { return UpsStatus() == "OL"; }));
  }
  for (const std::string& text : LogTexts()) {
    EXPECT_EQ(text.find("Network FSD"), std::string::npos) << text;
    EXPECT_NE(text, kLogSystemShutdown);
  }
  EXPECT_FALSE(FileExists(Record()));
}

// What the server may tell the daemon is logged, within the daemon's own bounds:
// a server that says its memory ran out, again and again, is logged once a minute
// at most, one that tells refused logins beyond any flood's lines 64 a minute at
// most, and it is no reason to end that server.
TEST_F(ServerProcessTest, WhatTheServerMayTellIsLoggedWithinBounds) {
  ConfigureServer();
  StartServing();
  pid_t server = WaitForServer();
  ASSERT_GT(server, 0);
  int channel = StealChannel(server);
  if (channel < 0) GTEST_SKIP() << "pidfd_getfd is not available here";
  std::vector<std::string> messages(3, EncodeOutOfMemory());
  for (uint32_t count = 1; count <= 200; ++count)
    messages.push_back(EncodeRefusedLogins(0, "mon", "192.0.2.7", count));
  // Logged after all of those: once it is, they have all been read.
  messages.push_back(EncodeSessionChanged(true, "mon", "192.0.2.8"));
  for (const std::string& message : messages)
    ASSERT_EQ(send(channel, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
  close(channel);
  ASSERT_TRUE(WaitForLog(NetworkLoginText("mon", "192.0.2.8")));
  EXPECT_EQ(LogCount(RefusedLoginsText("mon", "192.0.2.7", 64)), 1u);
  EXPECT_EQ(LogCount(RefusedLoginsText("mon", "192.0.2.7", 65)), 0u);
  EXPECT_EQ(LogCount(kLogNetworkOutOfMemory), 1u);
  EXPECT_EQ(ServerProcessOf(daemons_.back()->pid()), server);
  EXPECT_EQ(LogCount(kLogNetworkServerMisbehaved), 0u);
}

// Sends `message` on `channel` with `handle` along; the send's errno, or 0.
int SendWithHandle(int channel, const std::string& message, int handle) {
  return SendChannelMessage(channel, message, handle, true);
}

// Hands the daemon, on `channel`, a TCP connection that lingers for 120 s when
// closed: its send queue is full towards `peer`, which reads nothing. A child of
// the test sends it and ends, so that the daemon's copy is the last one (a process
// that ends closes its own without lingering). The send's errno, or 0.
int SendLingeringSocket(int channel, int listener) {
  pid_t child = fork();
  if (child == 0) {
    int lingering = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    int small = 4096;
    (void)setsockopt(lingering, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    linger long_linger{1, 120};
    (void)setsockopt(lingering, SOL_SOCKET, SO_LINGER, &long_linger, sizeof long_linger);
    char bytes[4096] = {};
    while (send(lingering, bytes, sizeof bytes, MSG_NOSIGNAL) > 0) {
    }
    _exit(lingering < 0 ? 255 : SendWithHandle(channel, EncodeWaitedSession(1, false, false, ""), lingering));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A handle the server sends (a socket that would hold its close for 120 s) never
// reaches the daemon, or is let go at once: the server is replaced, the monitor
// polls on time, a reload right after is taken, and nothing it sent is acted on.
TEST_F(ServerProcessTest, AHandleTheServerSendsNeverHoldsTheDaemon) {
  ConfigureServer();
  StartServing();
  pid_t server = WaitForServer();
  ASSERT_GT(server, 0);
  int channel = StealChannel(server);
  if (channel < 0) GTEST_SKIP() << "pidfd_getfd is not available here";
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int sent = SendLingeringSocket(channel, listener);
  close(channel);
  // Refused by the kernel, or taken and the server replaced for it.
  if (sent == 0) {
    ASSERT_TRUE(WaitForLog(kLogNetworkServerMisbehaved, 1));
  } else {
    EXPECT_EQ(sent, EPERM);
    ASSERT_EQ(kill(server, SIGKILL), 0);  // as if it had been caught
  }
  EXPECT_GT(WaitForServer(server), 0);
  ASSERT_EQ(kill(daemons_.back()->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitForLog(ReloadedText(Config()), 1, std::chrono::seconds(4)));
  EXPECT_EQ(LogCount(kLogNetworkServiceLate), 0u);
  // Three polls take about 4.5 s.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForPolls('Q', 3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500));
  EXPECT_TRUE(WaitUntil([&] { return UpsStatus() == "OL"; }));
  close(peer);  // a socket still lingering anywhere is reset now
  close(listener);
}

}  // namespace
