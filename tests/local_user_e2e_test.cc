// Another local user against a daemon run by root, end to end: what root reads and
// trusts (the users file) and where it writes (the log) are never that user's to
// choose.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/net_fixture.h"

namespace {

using Texts = std::vector<std::string>;

constexpr uid_t kOtherUser = 65534;

class LocalUserTest : public NetTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be attacked by another user";
    setpriv_ = FindProgram("setpriv");
    if (setpriv_.empty()) GTEST_SKIP() << "setpriv is missing (scripts/install-deps.sh)";
    // The other user may pass through the test directory to what it may touch.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  }
  // Runs `command` with /bin/sh as the other user; its exit code.
  int AsOtherUser(const std::string& command) {
    std::string output;
    return RunToEnd({setpriv_, "--reuid=" + std::to_string(kOtherUser),
                     "--regid=" + std::to_string(kOtherUser), "--clear-groups", "/bin/sh",
                     "-c", command},
                    &output);
  }

  std::string setpriv_;
};

// The other user adds a primary account to a users file it may write, or owns, and
// sends FSD with it: the file is not used, and nothing shuts down.
TEST_F(LocalUserTest, UsersFileAnotherUserMayChangeIsNotUsed) {
  static const struct {
    const char* what;
    mode_t mode;
    uid_t owner;
  } kCases[] = {
      {"a file others may write", 0622, 0},
      {"a file the other user owns", 0600, kOtherUser},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    daemons_.clear();
    unlink(Log().c_str());
    ConfigureServer();
    ASSERT_EQ(chmod(Users().c_str(), c.mode), 0);
    ASSERT_EQ(chown(Users().c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(AsOtherUser("echo evil evilpass primary >> " + Users()), 0);
    std::string refusal = c.owner == 0 ? UsersFileWritableText(Users())
                                       : UsersFileOwnerText(Users(), c.owner);
    std::string output;
    EXPECT_EQ(RunCommand("-t", &output), 1);
    EXPECT_NE(output.find(": " + refusal + "\r\n"), std::string::npos) << output;

    StartServing();
    NetClient evil(port_);
    EXPECT_EQ(LogIn(&evil, "evil", "evilpass"), "LOGIN ups -> ERR ACCESS-DENIED");
    EXPECT_EQ(evil.Request("FSD ups"), "ERR ACCESS-DENIED");
    NetClient boss(port_);
    EXPECT_EQ(LogIn(&boss, "boss", "bosspass"), "LOGIN ups -> ERR ACCESS-DENIED");
    ASSERT_TRUE(WaitForPolls('Q', 2));
    EXPECT_FALSE(FileExists(Record()));
    EXPECT_EQ(EventTexts(), (Texts{kLogStarted, refusal, kLogLinkEstablished,
                                   RefusedLoginsText("", "127.0.0.1", 1)}));
  }
}

// The other user puts a link, or a file of its own, where root's daemon writes its
// log: root writes nothing through it, says once why, and -t names the problem.
TEST_F(LocalUserTest, LogAnotherUserCouldReplaceIsNotWritten) {
  std::string secret = dir_.File("secret");  // a file only root may read and write
  WriteWholeFile(secret, "root only\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  std::string nologin = dir_.File("nologin");  // a file the link would have made
  static const struct {
    const char* what;
    mode_t directory_mode;
    std::string attack;  // run as the other user, in the log's directory
    bool before_start;   // else once the daemon has begun its log
    const char* reason;
  } kCases[] = {
      {"a link to a root-only file", 0777,
       "rm -f TERNOX.LOG && ln -s " + secret + " TERNOX.LOG", false,
       "its directory may be written by group or others and has no sticky bit"},
      {"a dangling link", 0777, "rm -f TERNOX.LOG && ln -s " + nologin + " TERNOX.LOG",
       false, "its directory may be written by group or others and has no sticky bit"},
      {"a link in a sticky directory", 01777, "ln -s " + secret + " TERNOX.LOG", true,
       "not a regular file but a symbolic link"},
      {"a file of its own in a sticky directory", 01777, "echo mine > TERNOX.LOG", true,
       "it belongs to uid 65534, neither root nor this daemon's user"},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    daemons_.clear();
    std::string directory = dir_.File("logs" + std::to_string(++round));
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(chmod(directory.c_str(), c.directory_mode), 0);
    std::string log = directory + "/TERNOX.LOG";
    std::string reason = c.reason;
    // No hooks: what the daemon says on standard error is all there is on it.
    WriteWholeFile(Config(), "PORT = " + ups_.device() + "\nLOG_NAME = " + log + "\n");
    std::string attack = "cd " + directory + " && " + c.attack;
    if (c.before_start) {
      ASSERT_EQ(AsOtherUser(attack), 0);
    }

    std::string console = dir_.File("console" + std::to_string(round));
    std::string errors = dir_.File("stderr" + std::to_string(round));
    ChildOptions options = Options();
    options.stdout_path = console;
    options.stderr_path = errors;
    daemons_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TernoxBinary(), Config()}, options));
    auto console_has = [&](const std::string& text) {
      return WaitUntil(
          [&] { return ReadWholeFile(console).find(text) != std::string::npos; });
    };
    ASSERT_TRUE(console_has(kLogLinkEstablished));
    if (!c.before_start) {
      ASSERT_EQ(AsOtherUser(attack), 0);
    }
    ups_.Do("status 10");
    ASSERT_TRUE(console_has(kLogOnBattery));

    EXPECT_EQ(ReadWholeFile(secret), "root only\n");
    EXPECT_FALSE(FileExists(nologin));
    EXPECT_EQ(ReadWholeFile(errors),
              "ternox: cannot write to log file \"" + log + "\": " + reason + "\n");
    std::string output;
    EXPECT_EQ(RunCommand("-t", &output), 1);
    EXPECT_NE(output.find("LOG_NAME " + log + ": " + reason + ": no log is written\r\n"),
              std::string::npos)
        << output;
  }
}

}  // namespace
