// The network server's sandbox, entered for real by a child of the test: what the
// kernel then says of the child, the calls that end it, and the work it can still
// do (the heap, sockets with poll and epoll, a TLS handshake). And the daemon's own
// memory, which no core file and no other process of its user may read.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "log/log_texts.h"
#include "net/tls.h"
#include "platform/platform.h"
#include "tests/daemon_fixture.h"
#include "tests/test_support.h"

namespace {

using std::chrono::milliseconds;

void Say(int report, const std::string& text) {
  (void)!write(report, text.data(), text.size());  // the test sees what came
}

// A child of the test that runs `before` and enters the server's sandbox, says
// "entered" (or "failed: why") on a pipe, then waits for the test's word before it does
// `work`, which reports on the same pipe. The child ends with _exit: nothing of the test
// process's own may run in it, and it never starts anything.
class SandboxedChild {
 public:
  explicit SandboxedChild(
      const std::function<void(int report)>& work,
      const std::function<void()>& before = [] {},
      int (*enter)(std::string* problem) = EnterServerSandbox) {
    int from_child[2];
    int to_child[2];
    EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(from_child[0]);
      close(to_child[1]);
      int report = from_child[1];
      before();
      std::string problem;
      if (enter(&problem) != 0) {
        Say(report, "failed: " + problem + "\n");
        _exit(1);
      }
      Say(report, "entered\n");
      char go = 0;
      if (read(to_child[0], &go, 1) != 1) _exit(2);
      work(report);
      _exit(0);
    }
    close(from_child[1]);
    close(to_child[0]);
    from_child_ = from_child[0];
    to_child_ = to_child[1];
  }
  ~SandboxedChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    close(from_child_);
    close(to_child_);
  }
  SandboxedChild(const SandboxedChild&) = delete;
  SandboxedChild& operator=(const SandboxedChild&) = delete;

  pid_t pid() const { return pid_; }
  // The next line the child reports, without its LF; empty at its end or when
  // nothing came within `limit`.
  std::string ReadLine(milliseconds limit = milliseconds(10000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (!TakeLine(&pending_, &line)) {
      if (!ReadMoreBefore(from_child_, deadline, &pending_)) return "";
    }
    return line;
  }
  void Go() { ASSERT_EQ(write(to_child_, "g", 1), 1); }
  // The wait status once the child has ended; -1 when it did not end in time.
  int Wait() {
    if (!reaped_ && !WaitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }))
      return -1;
    reaped_ = true;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = 0;
};

bool EndedBySigsys(int status) {
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
}
bool EndedWell(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The value of `name:` in a /proc status text, tabs and all.
std::string StatusField(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "(missing)";
  at += name.size() + 2;
  size_t end = status.find('\n', at);
  std::string value = status.substr(at, end - at);
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t") + 1);
  return value;
}

// The soft and hard core size limits of process `pid`, as "SOFT HARD".
std::string CoreSizeLimits(pid_t pid) {
  std::string limits = ReadWholeFile("/proc/" + std::to_string(pid) + "/limits");
  static const std::string kName = "Max core file size";
  size_t at = limits.find(kName);
  if (at == std::string::npos) return "(missing)";
  std::istringstream line(limits.substr(at + kName.size()));
  std::string soft, hard;
  line >> soft >> hard;
  return soft + " " + hard;
}

// The account root's server must run as, found here on its own.
bool ExpectedAccount(uid_t* user, gid_t* group) {
  if (geteuid() != 0) {
    *user = geteuid();
    *group = getegid();
    return true;
  }
  for (const char* name : {"ternox", "nobody"}) {
    if (passwd* entry = getpwnam(name)) {
      *user = entry->pw_uid;
      *group = entry->pw_gid;
      return true;
    }
  }
  return false;
}

// Root's child holds a capability in every set a change of user may keep, and
// supplementary groups.
void HoldCapabilitiesAndGroups() {
  gid_t extra[] = {0, 4};
  if (setgroups(2, extra) != 0) _exit(6);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) _exit(3);
  sets[0].inheritable |= 1u << CAP_NET_BIND_SERVICE;
  if (syscall(SYS_capset, &header, sets) != 0) _exit(4);
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0)
    _exit(5);
}

// A child that is not root when it enters: it stays its user, which changes
// nothing the kernel would reset, and it starts out dumpable.
constexpr uid_t kOtherUser = 65534;
void BecomeOtherUserDumpable() {
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
       setresuid(kOtherUser, kOtherUser, kOtherUser) != 0))
    _exit(3);
  if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) _exit(4);
}

TEST(SandboxTest, ChildRunsAsTheServerAccountWithNothingToGainOrLeave) {
  uid_t root_user = 0;
  gid_t root_group = 0;
  ASSERT_TRUE(ExpectedAccount(&root_user, &root_group))
      << "neither ternox nor nobody exists";
  bool root = geteuid() == 0;
  uid_t other_user = root ? kOtherUser : geteuid();
  gid_t other_group = root ? kOtherUser : getegid();
  const struct {
    const char* name;
    bool runs;
    void (*before)();
    uid_t user;
    gid_t group;
    bool emptied;  // its supplementary groups and its bounding set
  } kCases[] = {
      {"root's child", root, HoldCapabilitiesAndGroups, root_user, root_group, true},
      {"a child that is not root", true, BecomeOtherUserDumpable, other_user, other_group,
       false},
  };
  static const char* const kNoCapability = "0000000000000000";
  for (const auto& c : kCases) {
    if (!c.runs) continue;
    SCOPED_TRACE(c.name);
    SandboxedChild child([](int) {}, c.before);
    ASSERT_EQ(child.ReadLine(), "entered");
    std::string base = "/proc/" + std::to_string(child.pid());
    std::string status = ReadWholeFile(base + "/status");
    std::string u = std::to_string(c.user);
    std::string g = std::to_string(c.group);
    const struct {
      const char* field;
      std::string value;
    } kFields[] = {
        {"Uid", u + "\t" + u + "\t" + u + "\t" + u},
        {"Gid", g + "\t" + g + "\t" + g + "\t" + g},
        {"CapInh", kNoCapability},
        {"CapPrm", kNoCapability},
        {"CapEff", kNoCapability},
        {"CapAmb", kNoCapability},
        {"NoNewPrivs", "1"},
        {"Seccomp", "2"},
        {"Seccomp_filters", "1"},
    };
    for (const auto& f : kFields) {
      EXPECT_EQ(StatusField(status, f.field), f.value) << f.field;
    }
    if (c.emptied) {
      EXPECT_NE(c.user, 0u);
      EXPECT_EQ(StatusField(status, "Groups"), "");
      // Root here holds CAP_SETPCAP, which empties the bounding set.
      EXPECT_EQ(StatusField(status, "CapBnd"), kNoCapability);
    }
    // Not dumpable: the kernel gives its /proc files to root, whoever it runs as.
    struct stat info {};
    ASSERT_EQ(stat((base + "/status").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(CoreSizeLimits(child.pid()), "0 0");
    child.Go();
    EXPECT_TRUE(EndedWell(child.Wait()));
  }
}

#if defined(__x86_64__)
// getpid in the numbers of i386, through its own entry point.
long I386GetPid() {
  long result = 20;  // i386 getpid
  __asm__ volatile("int $0x80" : "+a"(result) : : "memory");
  return result;
}
#endif

TEST(SandboxTest, CallsOutsideTheListEndTheChild) {
  pid_t parent = getpid();
  static char* const kArguments[] = {const_cast<char*>("/bin/true"), nullptr};
  struct Case {
    const char* name;
    std::function<long()> call;
    bool allowed;
  };
  // An allowed call returns what shows it worked: 0 or more.
  std::vector<Case> cases = {
    {"getpid", [] { return syscall(SYS_getpid) == getpid() ? 0L : -1L; }, true},
    {"fcntl F_GETFL", [] { return syscall(SYS_fcntl, 0, F_GETFL); }, true},
    {"fcntl F_SETFL as it is",
     [] { return syscall(SYS_fcntl, 0, F_SETFL, fcntl(0, F_GETFL) & ~O_ASYNC); }, true},
    {"fcntl F_DUPFD_CLOEXEC", [] { return syscall(SYS_fcntl, 0, F_DUPFD_CLOEXEC, 0); },
     true},
    {"fcntl F_SETOWN", [parent] { return syscall(SYS_fcntl, 0, F_SETOWN, parent); },
     false},
    {"fcntl F_SETSIG", [] { return syscall(SYS_fcntl, 0, F_SETSIG, SIGKILL); }, false},
    {"fcntl F_SETFL O_ASYNC",
     [] { return syscall(SYS_fcntl, 0, F_SETFL, fcntl(0, F_GETFL) | O_ASYNC); }, false},
    {"fcntl F_SETLEASE", [] { return syscall(SYS_fcntl, 0, F_SETLEASE, F_RDLCK); }, false},
    {"mmap read and write",
     [] {
       void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
       return at == MAP_FAILED ? -1L : 0L;
     },
     true},
    {"mmap executable",
     [] {
       void* at = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
       return at == MAP_FAILED ? -1L : 0L;
     },
     false},
    {"mprotect executable",
     [] {
       void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
       if (at == MAP_FAILED) return -2L;
       return static_cast<long>(mprotect(at, 4096, PROT_READ | PROT_EXEC));
     },
     false},
    {"openat", [] { return syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY); },
     false},
#ifdef SYS_open
    {"open", [] { return syscall(SYS_open, "/etc/hostname", O_RDONLY); }, false},
#endif
    {"execve", [] { return syscall(SYS_execve, "/bin/true", kArguments, environ); },
     false},
    {"socket", [] { return syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }, false},
    {"kill", [parent] { return syscall(SYS_kill, parent, 0); }, false},
    {"clone", [] { return syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }, false},
    {"ptrace", [] { return syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0); }, false},
    {"setuid", [] { return syscall(SYS_setuid, 0); }, false},
#if defined(__x86_64__)
    {"getpid as x32", [] { return syscall(SYS_getpid | __X32_SYSCALL_BIT); }, false},
#endif
  };
#if defined(__x86_64__)
  // Only where the kernel runs i386 calls at all.
  if (I386GetPid() == getpid()) {
    cases.push_back({"getpid as i386", [] { return I386GetPid(); }, false});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxedChild child([&c](int report) {
      Say(report, "calling\n");
      long result = c.call();
      Say(report, std::string("survived ") + (result >= 0 ? "well" : "failing") + "\n");
    });
    ASSERT_EQ(child.ReadLine(), "entered");
    child.Go();
    EXPECT_EQ(child.ReadLine(), "calling");
    std::string after = child.ReadLine();
    int status = child.Wait();
    if (c.allowed) {
      EXPECT_EQ(after, "survived well");
      EXPECT_TRUE(EndedWell(status)) << status;
    } else {
      EXPECT_EQ(after, "");
      EXPECT_TRUE(EndedBySigsys(status)) << status;
    }
  }
}

// The network client's sandbox: the server's, and its own connections, the name
// service's files read-only and threads of its own; nothing else.
TEST(SandboxTest, TheClientMayConnectAndLookUpButNoMore) {
  std::string written = testing::TempDir() + "ternox-client-sandbox-" +
                        std::to_string(getpid());
  pid_t parent = getpid();
  struct Case {
    const char* name;
    std::function<long()> call;
    bool survives;
    long result;  // for one that survives: 0 for "0 or more", else the errno
  };
  const Case kCases[] = {
      {"an Internet socket", [] { return syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); },
       true, 0},
      {"a local socket",
       [] { return syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0) < 0 ? -errno : 0L; }, true,
       EAFNOSUPPORT},
      {"a file opened to read",
       [] { return syscall(SYS_openat, AT_FDCWD, "/etc/hosts", O_RDONLY | O_CLOEXEC); },
       true, 0},
      {"a file opened to write",
       [&written] {
         long fd = syscall(SYS_openat, AT_FDCWD, written.c_str(), O_WRONLY | O_CREAT, 0600);
         return fd < 0 ? -errno : 0L;
       },
       true, EACCES},
      {"a thread",
       [] {
         long seen = -1;
         std::thread([&seen] { seen = syscall(SYS_gettid); }).join();
         return seen > 0 ? 0L : -1L;
       },
       true, 0},
      {"a process", [] { return syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }, false, 0},
      {"a program", [] { return syscall(SYS_execve, "/bin/true", nullptr, nullptr); }, false,
       0},
      {"a signal", [parent] { return syscall(SYS_kill, parent, 0); }, false, 0},
      {"fcntl F_SETOWN", [parent] { return syscall(SYS_fcntl, 0, F_SETOWN, parent); },
       false, 0},
      {"executable memory",
       [] {
         void* at = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
         return at == MAP_FAILED ? -1L : 0L;
       },
       false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SandboxedChild child(
        [&c](int report) {
          Say(report, "calling\n");
          long result = c.call();
          Say(report, "survived " + std::to_string(result < 0 ? -result : 0) + "\n");
        },
        [] {}, EnterClientSandbox);
    ASSERT_EQ(child.ReadLine(), "entered");
    child.Go();
    EXPECT_EQ(child.ReadLine(), "calling");
    std::string after = child.ReadLine();
    int status = child.Wait();
    if (c.survives) {
      EXPECT_EQ(after, "survived " + std::to_string(c.result));
      EXPECT_TRUE(EndedWell(status)) << status;
    } else {
      EXPECT_EQ(after, "");
      EXPECT_TRUE(EndedBySigsys(status)) << status;
    }
  }
  EXPECT_FALSE(PathExists(written));
}

// The work of a server: a heap in heavy use (small blocks, blocks the size of
// mapped pages, growing ones), a connection taken on a listener and served through
// an epoll set, and the daemon's channel served with poll.
TEST(SandboxTest, ServerWorkRunsInside) {
  int listener = -1;
  ASSERT_EQ(OpenListener("127.0.0.1", 0, &listener), 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
  int set = -1;
  ASSERT_EQ(CreateReadinessSet(&set), 0);
  ASSERT_EQ(WatchReadiness(set, listener, true, false), 0);

  SandboxedChild child([&](int report) {
    size_t total = 0;
    std::vector<std::unique_ptr<char[]>> kept;
    for (int round = 0; round < 6800; ++round) {
      size_t size = 16u << (round % 17);              // 16 bytes to 1 MiB
      std::unique_ptr<char[]> block(new char[size]);  // untouched but for its end
      block[size - 1] = static_cast<char>(round);
      total += static_cast<unsigned char>(block[size - 1]);
      if (round % 7 == 0) kept.push_back(std::move(block));
      if (kept.size() > 64) kept.erase(kept.begin(), kept.begin() + 32);
    }
    std::string grown;
    for (int round = 0; round < 4096; ++round) grown.append(1024, 'x');
    total += grown.size();
    Say(report, "heap " + std::to_string(total) + "\n");

    // One connection, its line echoed back.
    ReadyHandle ready[4];
    size_t count = 0;
    if (WaitForReadiness(set, ready, 4, 10000, &count) != 0 || count != 1) _exit(3);
    int connection = -1;
    std::string peer;
    if (AcceptConnection(listener, &connection, &peer) != 0) _exit(4);
    if (WatchReadiness(set, connection, true, false) != 0) _exit(5);
    std::string line;
    while (line.find('\n') == std::string::npos) {
      if (WaitForReadiness(set, ready, 4, 10000, &count) != 0 || count == 0) _exit(6);
      char buffer[64];
      size_t got = 0;
      if (ReceiveBytes(connection, buffer, sizeof buffer, &got) != 0 || got == 0)
        _exit(7);
      line.append(buffer, got);
    }
    size_t sent = 0;
    if (SendBytes(connection, line.data(), line.size(), &sent) != 0) _exit(8);
    ForgetReadiness(set, connection);
    CloseConnection(connection);
    Say(report, "served " + peer + "\n");

    // The channel: a message in, its answer out, waited for with poll.
    pollfd readable{channel[1], POLLIN, 0};
    if (poll(&readable, 1, 10000) != 1) _exit(9);
    char message[16];
    ssize_t n = recv(channel[1], message, sizeof message, 0);
    if (n != 4 || std::memcmp(message, "ping", 4) != 0) _exit(10);
    if (MonotonicMilliseconds() <= 0) _exit(12);
    SleepMilliseconds(1);
    if (send(channel[1], "pong", 4, MSG_NOSIGNAL) != 4) _exit(11);
  });
  ASSERT_EQ(child.ReadLine(), "entered");
  child.Go();
  size_t expected_heap = 4096u * 1024u;
  for (int round = 0; round < 6800; ++round) expected_heap += round % 256;
  EXPECT_EQ(child.ReadLine(), "heap " + std::to_string(expected_heap));

  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(write(client, "NETVER\n", 7), 7);
  char echo[16] = "";
  pollfd readable{client, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 10000), 1);
  EXPECT_EQ(read(client, echo, sizeof echo), 7);
  EXPECT_EQ(std::string(echo, 7), "NETVER\n");
  close(client);
  EXPECT_EQ(child.ReadLine(), "served 127.0.0.1");

  ASSERT_EQ(send(channel[0], "ping", 4, MSG_NOSIGNAL), 4);
  char answer[16] = "";
  readable = {channel[0], POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 10000), 1);
  EXPECT_EQ(recv(channel[0], answer, sizeof answer, 0), 4);
  EXPECT_EQ(std::string(answer, 4), "pong");
  EXPECT_TRUE(EndedWell(child.Wait()));
  close(channel[0]);
  close(channel[1]);
  CloseConnection(listener);
  close(set);
}

// Carries `stream`'s bytes for its peer to `socket`, and what came from it, waiting
// at most `wait_ms` for some; false when the socket ended or failed.
bool Carry(TlsStream* stream, int socket, int wait_ms) {
  std::string_view out = stream->Output();
  while (!out.empty()) {
    ssize_t n = send(socket, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    stream->Consume(static_cast<size_t>(n));
    out = stream->Output();
  }
  pollfd readable{socket, POLLIN, 0};
  if (poll(&readable, 1, wait_ms) != 1) return true;
  char buffer[4096];
  ssize_t n = recv(socket, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  return stream->Put(buffer, static_cast<size_t>(n));
}

// Runs `stream`'s handshake over `socket` for at most 10 s.
bool HandshakeOver(TlsStream* stream, int socket) {
  for (int64_t end = MonotonicMilliseconds() + 10000; MonotonicMilliseconds() < end;) {
    TlsResult result = stream->Handshake();
    if (result == TlsResult::kFailed) return false;
    if (!Carry(stream, socket, result == TlsResult::kOk ? 0 : 100)) return false;
    if (result == TlsResult::kOk) return true;
  }
  return false;
}

// Reads one line of plain text from `stream` over `socket`, waiting at most 10 s.
std::string ReadTlsLine(TlsStream* stream, int socket) {
  std::string line;
  for (int64_t end = MonotonicMilliseconds() + 10000;
       MonotonicMilliseconds() < end && line.find('\n') == std::string::npos;) {
    char buffer[256];
    size_t count = 0;
    TlsResult result = stream->Read(buffer, sizeof buffer, &count);
    if (result == TlsResult::kOk) {
      line.append(buffer, count);
      continue;
    }
    if (result != TlsResult::kWantMore || !Carry(stream, socket, 100)) break;
  }
  return line;
}

// The server's side of TLS inside the sandbox: the module loaded and the context
// made before, the session, its handshake and its records within.
TEST(SandboxTest, TlsSessionRunsInside) {
  std::string problem;
  ASSERT_TRUE(TlsAvailable(&problem)) << problem;
  std::string key;
  std::string certificate;
  ASSERT_TRUE(MakeSelfSignedCredentials({"ups-host"}, &key, &certificate, &problem))
      << problem;
  auto server_context = TlsContext::ForServer(certificate, key, &problem);
  ASSERT_NE(server_context, nullptr) << problem;
  Fingerprint expected{};
  ASSERT_TRUE(CertificateFingerprint(certificate, &expected, &problem));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

  SandboxedChild child([&](int report) {
    auto stream = TlsStream::Start(server_context.get(), true);
    if (stream == nullptr) _exit(3);
    if (!HandshakeOver(stream.get(), pair[1])) {
      Say(report, "handshake failed: " + stream->ErrorText() + "\n");
      _exit(4);
    }
    Say(report, "handshake done\n");
    std::string line = ReadTlsLine(stream.get(), pair[1]);
    std::string reply = "echo " + line;
    size_t count = 0;
    if (stream->Write(reply.data(), reply.size(), &count) != TlsResult::kOk) _exit(5);
    stream->Close();
    if (!Carry(stream.get(), pair[1], 0)) _exit(6);
  });
  ASSERT_EQ(child.ReadLine(), "entered");
  child.Go();
  auto client_context = TlsContext::ForClient("", &problem);
  ASSERT_NE(client_context, nullptr) << problem;
  auto client = TlsStream::Start(client_context.get(), false, "ups-host");
  ASSERT_TRUE(HandshakeOver(client.get(), pair[0])) << client->ErrorText();
  EXPECT_EQ(child.ReadLine(), "handshake done");
  Fingerprint seen{};
  ASSERT_TRUE(client->PeerFingerprint(&seen));
  EXPECT_EQ(FingerprintText(seen), FingerprintText(expected));
  size_t count = 0;
  ASSERT_EQ(client->Write("NETVER\n", 7, &count), TlsResult::kOk);
  EXPECT_EQ(ReadTlsLine(client.get(), pair[0]), "echo NETVER\n");
  EXPECT_TRUE(EndedWell(child.Wait()));
  close(pair[0]);
  close(pair[1]);
}

// The real daemon, run as another user than root: its memory can neither be dumped
// nor read by another process of that user.
class NotDumpableDaemonTest : public DaemonTest {};

TEST_F(NotDumpableDaemonTest, DaemonOfAnotherUserIsNotDumpable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the daemon as another user";
  std::string setpriv = FindProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is missing (scripts/install-deps.sh)";
  ASSERT_EQ(chown(dir_.path().c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chown(ups_.device().c_str(), kOtherUser, kOtherUser), 0);
  Configure();
  ChildOptions options = Options();
  options.stdout_path = Console();
  daemons_.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{setpriv, "--reuid=" + std::to_string(kOtherUser),
                               "--regid=" + std::to_string(kOtherUser), "--clear-groups",
                               TernoxBinary(), Config()},
      options));
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished)) << ReadWholeFile(Console());
  std::string base = "/proc/" + std::to_string(daemons_.back()->pid());
  std::string status = ReadWholeFile(base + "/status");
  std::string other = std::to_string(kOtherUser);
  ASSERT_EQ(StatusField(status, "Uid"),
            other + "\t" + other + "\t" + other + "\t" + other);
  struct stat info {};
  ASSERT_EQ(stat((base + "/status").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u) << "a dumpable process's files are its user's";
  // The soft limit only: the hard one stays for the hooks, which may raise theirs.
  std::string own = CoreSizeLimits(getpid());
  EXPECT_EQ(CoreSizeLimits(daemons_.back()->pid()), "0 " + own.substr(own.find(' ') + 1));
  for (const std::string& text : LogTexts()) {
    EXPECT_EQ(text.find("Core dumps"), std::string::npos) << text;
  }
}

// Core dumps are forbidden before the first file of the test's is opened, in
// every mode that reads the configuration (which names the users file and the
// TLS key, read after it).
TEST_F(NotDumpableDaemonTest, CoreDumpsAreForbiddenBeforeAnyFileIsRead) {
  std::string strace = FindProgram("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is missing (scripts/install-deps.sh)";
  if (RunToEnd({strace, "-o", "/dev/null", "true"}, nullptr) != 0) {
    GTEST_SKIP() << "strace cannot trace here (no ptrace)";
  }
  WriteWholeFile(dir_.File("users"), "");
  ASSERT_EQ(chmod(dir_.File("users").c_str(), 0600), 0);
  Configure("LISTEN = 127.0.0.1:0\nUSERS_FILE = " + dir_.File("users") + "\n",
            dir_.File("no-such-port"));
  static const struct {
    const char* mode;
    std::vector<std::string> words;
  } kCases[] = {{"config check", {"-t"}}, {"daemon", {}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    std::string trace = dir_.File("trace");
    std::vector<std::string> argv = {
        strace, "-f", "-e", "trace=prctl,prlimit64,openat", "-o", trace, TernoxBinary()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    argv.push_back(Config());
    RunToEnd(argv, nullptr, Options());
    std::vector<std::string> lines = FileLines(trace);
    auto first = [&](auto matches) {
      return std::find_if(lines.begin(), lines.end(), matches) - lines.begin();
    };
    auto not_dumpable = first([](const std::string& line) {
      return line.find("prctl(PR_SET_DUMPABLE, SUID_DUMP_DISABLE) = 0") !=
             std::string::npos;
    });
    auto no_core = first([](const std::string& line) {
      return line.find("prlimit64(0, RLIMIT_CORE, {rlim_cur=0,") != std::string::npos &&
             line.find(") = 0") != std::string::npos;
    });
    auto first_file = first([&](const std::string& line) {
      return line.find("openat(") != std::string::npos &&
             line.find('"' + dir_.path()) != std::string::npos;
    });
    std::string text = ReadWholeFile(trace);
    ASSERT_LT(first_file, static_cast<long>(lines.size())) << text;
    EXPECT_LT(not_dumpable, first_file) << text;
    EXPECT_LT(no_core, first_file) << text;
    unlink(trace.c_str());
  }
}

}  // namespace
