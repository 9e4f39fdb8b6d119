// A daemon under test that serves its UPS on 127.0.0.1, with raw clients and the
// real upsc and upsmon of the protocol's reference tools as peers.
#ifndef TERNOX_TESTS_NET_FIXTURE_H_
#define TERNOX_TESTS_NET_FIXTURE_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "platform/platform.h"
#include "tests/daemon_fixture.h"
#include "tests/process_watch.h"

// Context switches of the thread of `pid` that waits in epoll; -1 when none does.
inline long ServerThreadSwitches(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  long switches = -1;
  if (DIR* tasks = opendir(base.c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string task = base + "/" + entry->d_name;
      std::string syscall = ReadWholeFile(task + "/syscall");
      // epoll_wait (232) or epoll_pwait (281) on x86_64; epoll_pwait is 22 on arm64.
      long number = std::strtol(syscall.c_str(), nullptr, 10);
      if (number != 232 && number != 281 && number != 22) continue;
      std::ifstream status(task + "/status");
      std::string line;
      long total = 0;
      while (std::getline(status, line)) {
        if (line.find("ctxt_switches:") != std::string::npos) {
          total += std::strtol(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        }
      }
      switches = total;
    }
    closedir(tasks);
  }
  return switches;
}

// Lets this test process hold `wanted` descriptors (its soft limit raised toward
// the hard one); false when the hard limit is lower.
inline bool AllowDescriptors(rlim_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur >= wanted) return true;
  files.rlim_cur = std::min(files.rlim_max, wanted);
  return setrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur >= wanted;
}

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then let go).
inline int FreeLocalPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// One TCP connection to 127.0.0.1:port, blocking, read with a time limit; from
// `source` (another loopback address, 127.0.0.2 and on) when given.
class NetClient {
 public:
  explicit NetClient(int port, bool wait_for_connect = true,
                     const char* source = nullptr) {
    fd_ = socket(AF_INET,
                 SOCK_STREAM | SOCK_CLOEXEC | (wait_for_connect ? 0 : SOCK_NONBLOCK), 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
        errno == EINPROGRESS;
  }
  ~NetClient() {
    if (fd_ >= 0) close(fd_);
  }
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends all of `bytes`; false when the peer is gone.
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next line without its LF; empty when none came within `limit` or the
  // connection ended (then closed() is true).
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (!TakeLine(&pending_, &line)) {
      if (closed_ || !Fill(deadline)) return "";
    }
    return line;
  }
  std::string Request(const std::string& line) {
    if (!Send(line + "\n")) return "";
    return ReadLine();
  }
  // True once the server has closed the connection (within `limit`); what it sent
  // before is kept for ReadLine.
  bool WaitForClose(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (!Fill(deadline)) return closed_;
    }
    return true;
  }
  bool closed() const { return closed_; }

 private:
  // Reads what comes before `deadline`; false when nothing did.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
      closed_ = true;
      return true;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

class NetTest : public DaemonTest {
 protected:
  // The daemon's configuration with LISTEN on a free port, the users file (mode
  // 0600) with a primary and a secondary account, and `extra` lines.
  void ConfigureServer(const std::string& extra = "") {
    port_ = FreeLocalPort();
    ASSERT_GT(port_, 0);
    WriteWholeFile(Users(),
                   "# accounts of the test\n"
                   "boss bosspass primary\n"
                   "mon monpass secondary\n");
    ASSERT_EQ(chmod(Users().c_str(), 0600), 0);
    Configure("LISTEN = 127.0.0.1:" + std::to_string(port_) +
              "\nUSERS_FILE = " + Users() + "\n" + extra);
  }
  // Starts the daemon and waits until it serves.
  void StartServing(bool wait_for_contact = true) {
    StartDaemon();
    ASSERT_TRUE(WaitUntil([&] { return NetClient(port_).Request("NETVER") == "1.3"; }));
    if (wait_for_contact) {
      ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
      // The port was free when it was chosen; another test's socket may have taken
      // it since, and then another daemon answered above. Its clients would be that
      // daemon's, and this one's count theirs.
      std::string taken = "Cannot listen on 127.0.0.1 port " + std::to_string(port_) + ":";
      for (const std::string& text : LogTexts())
        ASSERT_NE(text.rfind(taken, 0), 0u) << "the port was taken meanwhile: " << text;
    }
  }
  std::string Where() { return "ups@127.0.0.1:" + std::to_string(port_); }
  // Runs upsc with `arguments`; its exit code, standard output in `*output`.
  int Upsc(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> argv{"/usr/bin/upsc"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildOptions options;
    options.stderr_path = dir_.File("upsc.err");
    return RunToEnd(argv, output, options);
  }
  std::string UpsStatus() {
    std::string output;
    Upsc({Where(), "ups.status"}, &output);
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }
  // A session logged in with `user` and `password`; empty when every step said OK.
  std::string LogIn(NetClient* client, const std::string& user,
                    const std::string& password) {
    for (const std::string& request :
         {"USERNAME " + user, "PASSWORD " + password, std::string("LOGIN ups")}) {
      std::string reply = client->Request(request);
      if (reply != "OK") return request + " -> " + reply;
    }
    return "";
  }
  std::string Users() { return dir_.File("users"); }

  int port_ = -1;
};

#endif  // TERNOX_TESTS_NET_FIXTURE_H_
