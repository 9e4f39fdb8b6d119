// The real daemon's server with scarce resources: few descriptors, little address
// space. The server gives way; the daemon polls on, logs and answers -check.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/net_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool HavePrlimit() { return access("/usr/bin/prlimit", X_OK) == 0; }

// Address space the daemon and its server are each left beyond what they have
// mapped: less than the connections below need.
constexpr long kAddressSpaceLeftKiB = 1024;
// Connections that each hold a part of a request line, and so a buffer of their
// own: together more than the server is left.
constexpr int kHoldingClients = 1000;
// From this many addresses, fewer a piece than an address may hold without a login.
constexpr int kHoldingAddresses = 40;

// How many descriptors `pid` has open.
size_t OpenDescriptors(int pid) {
  size_t count = 0;
  if (DIR* listing = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* entry = readdir(listing)) count += entry->d_name[0] != '.';
    closedir(listing);
  }
  return count;
}

// `pid` and every live process below it.
std::vector<int> ProcessTree(int pid) {
  std::map<int, int> parents;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {pid};
  while (dirent* entry = readdir(proc)) {
    int id = std::atoi(entry->d_name);
    if (id <= 0) continue;
    std::string stat = ReadWholeFile("/proc/" + std::to_string(id) + "/stat");
    size_t end = stat.rfind(')');  // the name may hold spaces and brackets
    if (end == std::string::npos || end + 4 > stat.size()) continue;
    parents[id] = std::atoi(stat.c_str() + end + 4);  // after ") S "
  }
  closedir(proc);
  std::vector<int> tree;
  for (const auto& [id, parent] : parents) {
    for (int up = id; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up == pid) {
        tree.push_back(id);
        break;
      }
    }
  }
  return tree;
}

// CPU time (user and system, all threads) that `pid` and every live process below
// it have used, in seconds.
double TreeCpuSeconds(int pid) {
  long ticks = 0;
  for (int id : ProcessTree(pid)) {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(id) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) continue;
    // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime.
    std::vector<std::string> fields;
    for (at += 2; at < stat.size() && fields.size() < 13;) {
      size_t space = std::min(stat.find(' ', at), stat.size());
      fields.push_back(stat.substr(at, space - at));
      at = space + 1;
    }
    if (fields.size() == 13)
      ticks += std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class NetLimitsTest : public NetTest {
 protected:
  // Starts the daemon under prlimit with `limit` ("--nofile=40"), or without one,
  // and waits until it serves and has its UPS.
  void StartLimited(const std::string& limit) {
    ChildOptions options = Options();
    options.stdout_path = Console();
    options.stderr_path = Stderr();
    std::vector<std::string> argv{TernoxBinary(), Config()};
    if (!limit.empty()) argv.insert(argv.begin(), {"/usr/bin/prlimit", limit});
    daemons_.push_back(std::make_unique<ChildProcess>(argv, options));
    ASSERT_TRUE(WaitUntil([&] { return NetClient(port_).Request("NETVER") == "1.3"; }));
    ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  }
  int DaemonPid() { return daemons_.back()->pid(); }
  // From here on, ExpectLittleCpu holds the daemon and the processes below it to a
  // tenth of one processor: no spinning.
  void WatchCpu() {
    cpu_before_ = TreeCpuSeconds(DaemonPid());
    wall_before_ = std::chrono::steady_clock::now();
  }
  void ExpectLittleCpu() {
    double used = TreeCpuSeconds(DaemonPid()) - cpu_before_;
    double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before_)
            .count();
    EXPECT_LT(used, wall / 10) << used << " s of CPU in " << wall << " s";
  }
  std::string Stderr() { return dir_.File("stderr"); }
  // Sets `limit` on the running daemon and the processes below it.
  void LimitRunningDaemon(const std::string& limit) {
    LimitEach([&](int) { return limit; });
  }
  // Sets the limit `limit_of(pid)` on the running daemon and on each process below
  // it. The network server's process runs as another user: its limit is set by a
  // prlimit of its own user (some systems let nobody else, root included).
  void LimitEach(const std::function<std::string(int)>& limit_of) {
    for (int id : ProcessTree(DaemonPid())) {
      std::vector<std::string> argv{"/usr/bin/prlimit", "--pid", std::to_string(id),
                                    limit_of(id)};
      std::string user = FirstId(id, "Uid"), group = FirstId(id, "Gid");
      if (user != std::to_string(getuid()))
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + user,
                                   "--regid=" + group, "--clear-groups"});
      ASSERT_EQ(RunToEnd(argv, nullptr), 0) << id;
    }
  }
  // The real id of `field` ("Uid", "Gid") of process `id`.
  static std::string FirstId(int id, const std::string& field) {
    std::string status = ReadWholeFile("/proc/" + std::to_string(id) + "/status");
    size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos) return "";
    return std::to_string(std::atol(status.c_str() + at + field.size() + 2));
  }
  // `count` connections that each ask for the version at once.
  std::vector<std::unique_ptr<NetClient>> Flood(int count) {
    std::vector<std::unique_ptr<NetClient>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<NetClient>(port_));
      EXPECT_TRUE(clients.back()->connected());
      clients.back()->Send("VER\n");
    }
    return clients;
  }
  bool NewcomerServed() {
    return WaitUntil([&] { return !NetClient(port_).Request("VER").empty(); },
                     seconds(5));
  }

  double cpu_before_ = 0;
  std::chrono::steady_clock::time_point wall_before_;
};

// The descriptors run out under the server (the limit lowered below what it needs):
// accepting fails at once, and the server must neither spin on it nor stop serving
// once descriptors are free again.
TEST_F(NetLimitsTest, OutOfDescriptorsTheServerRestsInsteadOfSpinning) {
  if (!HavePrlimit()) GTEST_SKIP() << "prlimit missing";
  ConfigureServer();
  StartLimited("");
  // Some descriptors above the dozen or so it has open.
  LimitRunningDaemon("--nofile=20");
  WatchCpu();
  auto clients = Flood(40);
  // The first ones are served, the others wait.
  EXPECT_EQ(clients.front()->ReadLine(), "Ternox 1.4 UPS network server");
  size_t answered = 1;
  for (size_t i = 1; i < clients.size(); ++i)
    answered += !clients[i]->ReadLine(milliseconds(20)).empty();
  EXPECT_LT(answered, 20u);
  ASSERT_TRUE(WaitForPolls('Q', 2));
  EXPECT_EQ(Check(), 0);
  ExpectLittleCpu();
  clients.clear();
  EXPECT_TRUE(NewcomerServed());
  ASSERT_TRUE(WaitForPolls('Q', 1));
  EXPECT_EQ(Check(), 0);
}

// With few descriptors (a low limit from the start) the clients get fewer places,
// and the daemon keeps what it needs: a power failure amid a flood of connections
// is logged and its hook runs.
TEST_F(NetLimitsTest, ClientsNeverTakeTheDescriptorsTheDaemonNeeds) {
  if (!HavePrlimit()) GTEST_SKIP() << "prlimit missing";
  ConfigureServer();
  StartLimited("--nofile=40");
  WatchCpu();
  auto clients = Flood(40);
  ASSERT_TRUE(WaitForPolls('Q', 1));
  ups_.Do("status 10");
  EXPECT_TRUE(WaitForLog(kLogOnBattery, 1, seconds(4)));
  EXPECT_TRUE(WaitForHooks({"EXEC_NOPOWER"}));
  EXPECT_EQ(Check(), 0);
  ExpectLittleCpu();
  // A newcomer takes the place of the oldest, and sees the power failure.
  NetClient newcomer(port_);
  EXPECT_EQ(newcomer.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OB\"");
  clients.clear();
  EXPECT_TRUE(NewcomerServed());
  EXPECT_EQ(EventTexts(),
            (std::vector<std::string>{kLogStarted, kLogLinkEstablished, kLogOnBattery}));
}

// Little address space left (the limit of the daemon and of its server lowered to
// a little above what each uses): the server meets allocations that fail, and must
// give up the connections it cannot serve, never itself or the daemon.
TEST_F(NetLimitsTest, OutOfMemoryTheServerClosesConnectionsAndTheDaemonRunsOn) {
  if (!HavePrlimit()) GTEST_SKIP() << "prlimit missing";
  // A sanitizer's allocator reserves terabytes of address space and ends the
  // program when a mapping fails: no limit leaves it room.
  if (UnderSanitizer()) GTEST_SKIP() << "no address-space limit under a sanitizer";
  if (!AllowDescriptors(kHoldingClients + 100)) GTEST_SKIP() << "too few descriptors";
  ConfigureServer();
  StartLimited("");
  pid_t server = ServerProcessOf(DaemonPid());
  ASSERT_GT(server, 0);
  auto open_descriptors = [&] { return OpenDescriptors(server); };
  size_t open_before = open_descriptors();
  size_t daemon_open_before = OpenDescriptors(DaemonPid());
  LimitEach([](int id) {
    long size_kib = StatusKiB(id, "VmSize");
    EXPECT_GT(size_kib, 0) << id;
    return "--as=" + std::to_string((size_kib + kAddressSpaceLeftKiB) * 1024);
  });
  // Every one asking at once, and leaving the start of a line for later.
  std::vector<std::unique_ptr<NetClient>> clients;
  for (int i = 0; i < kHoldingClients; ++i) {
    std::string source = "127.0.2." + std::to_string(2 + i % kHoldingAddresses);
    clients.push_back(std::make_unique<NetClient>(port_, true, source.c_str()));
    clients.back()->Send("GET VAR ups ups.status\nLIST VAR ups\nVER\n" +
                         std::string(1000, 'x'));
  }
  // They are taken in turn: the first are served, until one is closed for want of
  // memory.
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  size_t answered = 0;
  bool one_closed = false;
  for (auto& client : clients) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    answered += !client->ReadLine(std::max(left, milliseconds(0))).empty();
    one_closed = client->closed();
    if (one_closed) break;
  }
  EXPECT_GT(answered, 0u);
  EXPECT_TRUE(one_closed) << "the limit left room for every connection";
  ASSERT_TRUE(WaitForPolls('Q', 2)) << ReadWholeFile(Stderr());
  EXPECT_EQ(Check(), 0);
  ups_.Do("status 10");
  EXPECT_TRUE(WaitForLog(kLogOnBattery, 1, seconds(4)));
  EXPECT_TRUE(daemons_.back()->Running()) << ReadWholeFile(Stderr());
  EXPECT_EQ(LogCount(kLogNetworkOutOfMemory), 1u);
  clients.clear();
  EXPECT_TRUE(NewcomerServed());
  EXPECT_EQ(ServerProcessOf(DaemonPid()), server) << ReadWholeFile(Log());
  // Every connection it gave up is closed.
  EXPECT_TRUE(WaitUntil([&] { return open_descriptors() == open_before; }, seconds(5)))
      << open_descriptors() << " descriptors open, " << open_before << " before";
  EXPECT_EQ(OpenDescriptors(DaemonPid()), daemon_open_before);
}

}  // namespace
