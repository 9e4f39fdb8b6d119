// Another local user against a daemon run by root, end to end: what root reads and
// trusts (the users file) and what it writes (the log) are never that user's to
// choose.
#include <sys/stat.h>
#include <unistd.h>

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

    StartServing();
    NetClient evil(port_);
    EXPECT_EQ(LogIn(&evil, "evil", "evilpass"), "LOGIN ups -> ERR ACCESS-DENIED");
    EXPECT_EQ(evil.Request("FSD ups"), "ERR ACCESS-DENIED");
    NetClient boss(port_);
    EXPECT_EQ(LogIn(&boss, "boss", "bosspass"), "LOGIN ups -> ERR ACCESS-DENIED");
    ASSERT_TRUE(WaitForPolls('Q', 2));
    EXPECT_FALSE(FileExists(Record()));
    EXPECT_EQ(LogTexts(), (Texts{kLogStarted, refusal, kLogLinkEstablished}));
  }
}

}  // namespace
