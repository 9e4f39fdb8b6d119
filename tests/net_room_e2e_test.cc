// A room of secondaries on one primary: hundreds of logged-in sessions, each from an
// address of its own, all told FSD at once when the primary's shutdown begins, and
// the shutdown going on as soon as the last of them has left.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/net_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kSecondaries = 900;

// The soft descriptor limit of process `pid` ("Max open files"); 0 when unknown.
long OpenFilesLimit(pid_t pid) {
  std::string limits = ReadWholeFile("/proc/" + std::to_string(pid) + "/limits");
  size_t at = limits.find("Max open files");
  if (at == std::string::npos) return 0;
  return std::strtol(limits.c_str() + at + 14, nullptr, 10);
}

// 127.1.X.Y: one loopback address a secondary.
std::string SourceOf(int index) {
  return "127.1." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

class NetRoomTest : public NetTest {
 protected:
  // Starts the daemon with a soft descriptor limit far below what the secondaries
  // need (the hard one as it is), and waits until it serves its UPS.
  void StartWithFewDescriptors() {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    std::string hard =
        files.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(files.rlim_max);
    ChildOptions options = Options();
    options.stdout_path = Console();
    daemons_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/prlimit", "--nofile=256:" + hard,
                                 TernoxBinary(), Config()},
        options));
    ASSERT_TRUE(WaitUntil([&] { return NetClient(port_).Request("NETVER") == "1.3"; }));
    ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  }
  // Sends `request` on every secondary's connection at once.
  void SendToAll(const std::string& request) {
    for (auto& secondary : secondaries_) ASSERT_TRUE(secondary->Send(request + "\n"));
  }

  std::vector<std::unique_ptr<NetClient>> secondaries_;
};

TEST_F(NetRoomTest, NineHundredSecondariesAllSeeFsdAndTheLastToLeaveLetsTheShutdownGoOn) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit missing";
  if (!AllowDescriptors(kSecondaries + 200)) GTEST_SKIP() << "too few descriptors";
  ConfigureServer("HOSTSYNC = 60\n");
  StartWithFewDescriptors();
  // The server raised its own limit for the connections it may serve.
  pid_t server = ServerProcessOf(daemons_.back()->pid());
  ASSERT_GT(server, 0);
  EXPECT_GE(OpenFilesLimit(server), 4096) << ReadWholeFile("/proc/" +
                                                           std::to_string(server) + "/limits");

  for (int i = 0; i < kSecondaries; ++i) {
    secondaries_.push_back(std::make_unique<NetClient>(port_, true, SourceOf(i).c_str()));
    ASSERT_TRUE(secondaries_.back()->connected()) << i;
  }
  SendToAll("USERNAME mon\nPASSWORD monpass\nLOGIN ups");
  for (int i = 0; i < kSecondaries; ++i) {
    for (int reply = 0; reply < 3; ++reply)
      ASSERT_EQ(secondaries_[i]->ReadLine(), "OK") << SourceOf(i);
  }
  EXPECT_EQ(NetClient(port_).Request("GET NUMLOGINS ups"), "NUMLOGINS ups 900");

  ups_.Do("status 40");
  ASSERT_TRUE(WaitForLog(kLogSystemShutdown, 1, seconds(5)));
  auto shutdown_seen = Clock::now();
  // Every secondary, asking from now on, is told FSD within 2 s.
  std::vector<bool> told(kSecondaries, false);
  int untold = kSecondaries;
  while (untold > 0 && Clock::now() - shutdown_seen < seconds(2)) {
    SendToAll("GET VAR ups ups.status");
    for (int i = 0; i < kSecondaries; ++i) {
      std::string reply = secondaries_[i]->ReadLine(seconds(2));
      if (!told[i] && reply == "VAR ups ups.status \"OB LB FSD\"") {
        told[i] = true;
        --untold;
      }
    }
  }
  auto all_told = Clock::now();
  EXPECT_EQ(untold, 0);
  EXPECT_LT(all_told - shutdown_seen, seconds(2));
  EXPECT_TRUE(WaitForLog("Waiting for secondaries to log out: 900 logged in, at most 60 s",
                         1, seconds(2)));
  EXPECT_FALSE(FileExists(Record()));  // all of them are waited for

  // All but one leave; the shutdown still waits for the last.
  for (int i = 0; i + 1 < kSecondaries; ++i) ASSERT_TRUE(secondaries_[i]->Send("LOGOUT\n"));
  for (int i = 0; i + 1 < kSecondaries; ++i)
    ASSERT_EQ(secondaries_[i]->ReadLine(), "OK Goodbye") << SourceOf(i);
  EXPECT_TRUE(WaitUntil([&] { return NetClient(port_).Request("GET NUMLOGINS ups") ==
                                     "NUMLOGINS ups 1"; },
                        seconds(3)));
  EXPECT_EQ(LogCount(kLogAllSecondariesLeft), 0u);
  EXPECT_FALSE(FileExists(Record()));

  ASSERT_EQ(secondaries_.back()->Request("LOGOUT"), "OK Goodbye");
  auto last_left = Clock::now();
  ASSERT_TRUE(WaitForLog(kLogAllSecondariesLeft, 1, seconds(3)));
  EXPECT_LT(Clock::now() - last_left, seconds(3));
  EXPECT_TRUE(WaitForRecord());
  EXPECT_EQ(RecordText(), "poweroff\n");
}

}  // namespace
