// The real daemon when the system refuses it a thread at the start: it says which
// thread and why, in the log and on standard error, and ends with an exit code of
// its own, never with an abort.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/net_fixture.h"

namespace {

constexpr int kExitNoThread = 71;

// The thread sanitizer's runtime starts a thread of its own in the daemon, at its
// first thread (the server's process, which starts none, has none).
#if defined(__SANITIZE_THREAD__)
constexpr int kRuntimeThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif
#else
constexpr int kRuntimeThreads = 0;
#endif

// The leak checker of the address sanitizer starts a tracing task of its own when
// the server enters its sandbox: a task the limits below leave no room for.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecker = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakChecker = true;
#else
constexpr bool kLeakChecker = false;
#endif
#else
constexpr bool kLeakChecker = false;
#endif

class ThreadStartTest : public NetTest {
 protected:
  void SetUp() override {
    // The process limit binds ordinary users only.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    if (access("/usr/bin/prlimit", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "prlimit or setpriv missing";
    // A user of this test alone: the limit counts every process and thread of the
    // user on the machine.
    user_ = 100000 + static_cast<uid_t>(getpid() % 50000);
    ASSERT_EQ(chown(dir_.path().c_str(), user_, user_), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(ups_.device().c_str(), user_, user_), 0);
  }
  // Runs the daemon as the test's user with at most `tasks` threads and processes
  // of that user; its exit code.
  int RunLimited(int tasks) {
    // The limit counts every process of the user, also a server process of a run
    // before that is still on its way out.
    EXPECT_TRUE(WaitUntil([&] { return !UserHasProcesses(); }));
    ChildOptions options = Options();
    options.stdout_path = dir_.File("console");
    options.stderr_path = dir_.File("stderr");
    if (kLeakChecker) {
      const char* given = getenv("ASAN_OPTIONS");
      options.environment["ASAN_OPTIONS"] =
          std::string(given != nullptr ? given : "") + ":detect_leaks=0";
    }
    std::string id = std::to_string(user_);
    ChildProcess daemon(
        {"/usr/bin/prlimit",
         "--nproc=" + std::to_string(tasks + kRuntimeThreads),
         "/usr/bin/setpriv",
         "--reuid=" + id, "--regid=" + id, "--clear-groups", TernoxBinary(), Config()},
        options);
    return daemon.Wait(std::chrono::seconds(10));
  }

  // Whether any process (a zombie too) has the test's user as its real user.
  bool UserHasProcesses() {
    std::string wanted = "\nUid:\t" + std::to_string(user_) + "\t";
    DIR* all = opendir("/proc");
    if (all == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(all)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      std::string status = ReadWholeFile("/proc/" + std::string(entry->d_name) + "/status");
      if (status.find(wanted) != std::string::npos) found = true;
    }
    closedir(all);
    return found;
  }

  uid_t user_ = 0;
};

TEST_F(ThreadStartTest, ThreadThatCannotBeMadeEndsTheDaemonWithAReason) {
  static const struct {
    const char* what;
    bool serving;
    int tasks;  // the daemon's main thread, its threads and the server's process
    std::string reason;
  } kCases[] = {
      {"the server's keeper thread", true, 1, NetworkServiceFailedText(EAGAIN)},
      {"the control thread, beside the keeper and the server's process", true, 3,
       ControlThreadFailedText(EAGAIN)},
      {"the control thread of a daemon that does not serve", false, 1,
       ControlThreadFailedText(EAGAIN)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const std::string& file : {Log(), dir_.File("stderr")}) unlink(file.c_str());
    if (c.serving) {
      ConfigureServer();
      ASSERT_EQ(chown(Users().c_str(), user_, user_), 0);
    } else {
      Configure();
    }
    EXPECT_EQ(RunLimited(c.tasks), kExitNoThread);
    std::string fatal = kLogFatalPrefix + c.reason;
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{kLogStarted, fatal}));
    EXPECT_EQ(ReadWholeFile(dir_.File("stderr")), "ternox: " + fatal + "\n");
  }
}

}  // namespace
