// Handles that arrive on a channel from the other process: taken and let go
// without ever waiting, whatever that process made of them, also when they are
// still waiting in the channel as it is closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A TCP connection on the loopback whose one end, once closed, would linger for
// `seconds`: its send queue is full towards the other end, which reads nothing.
// A child makes that end and sends it along `channel` with one byte, then ends, so
// that the copy in flight is the last one.
class LingeringConnection {
 public:
  explicit LingeringConnection(int channel, int seconds) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int small = 4096;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    peer_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (connect(peer_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    pid_t child = fork();
    if (child == 0) {
      int end = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      (void)setsockopt(end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      linger wait{1, seconds};
      (void)setsockopt(end, SOL_SOCKET, SO_LINGER, &wait, sizeof wait);
      char bytes[4096] = {};
      size_t queued = 0;
      for (ssize_t n; (n = send(end, bytes, sizeof bytes, MSG_NOSIGNAL)) > 0;) queued += n;
      _exit(end >= 0 && queued > 0 && SendChannelMessage(channel, "x", end, true) == 0 ? 0
                                                                                        : 1);
    }
    int status = 0;
    sent_ = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0;
  }
  ~LingeringConnection() {
    close(peer_);  // resets whatever may still linger
    close(listener_);
  }
  bool sent() const { return sent_; }

 private:
  int listener_ = -1;
  int peer_ = -1;
  bool sent_ = false;
};

milliseconds Since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// A plain pair of channel ends: the kernel lets handles through both ways.
struct Pair {
  int ends[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0); }
  ~Pair() {
    for (int end : ends)
      if (end >= 0) close(end);
  }
};

TEST(ChannelHandlesTest, AReceivedLingeringSocketIsLetGoAtOnce) {
  Pair pair;
  LingeringConnection connection(pair.ends[1], 5);
  ASSERT_TRUE(connection.sent());
  char buffer[16];
  size_t size = 0;
  std::vector<int> handles;
  ASSERT_EQ(ReceiveChannelMessage(pair.ends[0], buffer, sizeof buffer, true, &size, &handles),
            0);
  ASSERT_EQ(handles.size(), 1u);
  auto start = steady_clock::now();
  DropReceivedHandle(handles[0]);
  EXPECT_LT(Since(start), milliseconds(1000));
}

TEST(ChannelHandlesTest, AClosedChannelLetsGoWhatStillWaitsInIt) {
  Pair pair;
  LingeringConnection connection(pair.ends[1], 5);
  ASSERT_TRUE(connection.sent());
  auto start = steady_clock::now();
  CloseChannel(pair.ends[0]);
  pair.ends[0] = -1;
  EXPECT_LT(Since(start), milliseconds(1000));
}

// The daemon's end of a channel made for a child takes no handle at all, where
// the kernel can refuse them; the child's end takes what the daemon sends.
TEST(ChannelHandlesTest, TheDaemonsEndRefusesHandles) {
  int daemon_end = -1, child_end = -1;
  ASSERT_EQ(CreateChannel(&daemon_end, &child_end), 0);
  int option = 0;
  socklen_t length = sizeof option;
  if (getsockopt(daemon_end, SOL_SOCKET, 83 /* SO_PASSRIGHTS */, &option, &length) != 0) {
    close(daemon_end);
    close(child_end);
    GTEST_SKIP() << "this kernel lets every socket take handles";
  }
  EXPECT_EQ(SendChannelMessage(child_end, "x", 0, false), EPERM);
  EXPECT_EQ(SendChannelMessage(daemon_end, "x", 0, false), 0);
  close(daemon_end);
  close(child_end);
}

}  // namespace
