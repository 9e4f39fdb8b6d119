// The daemon's log file end to end: a FIFO as LOG_NAME does not hold the start,
// and a line cut short by a real file size limit is ended before the next line.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

class LogFileDaemonTest : public DaemonTest {
 protected:
  ChildProcess& StartWrapped(const std::vector<std::string>& front,
                             const std::string& program = TernoxBinary()) {
    ChildOptions options = Options();
    options.stdout_path = "/dev/null";
    options.stderr_path = Stderr();
    std::vector<std::string> argv = front;
    argv.push_back(program);
    argv.push_back(Config());
    daemons_.push_back(std::make_unique<ChildProcess>(argv, options));
    return *daemons_.back();
  }
  std::string Stderr() { return dir_.File("stderr"); }
};

TEST_F(LogFileDaemonTest, FifoAsLogNameDoesNotHoldTheStart) {
  std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  Configure("LOG_NAME = " + fifo + "\n");
  StartWrapped({});
  ASSERT_TRUE(WaitUntil([&] { return Check() == 0; }));  // polling, link up
  EXPECT_EQ(ReadWholeFile(Stderr()), "ternox: cannot write to log file \"" + fifo +
                                         "\": not a regular file but a FIFO\n");
}

// As root, and as a daemon's user that may write its log but not read it: then
// the file cannot tell where it ends, and the daemon's own record of what it
// wrote must.
TEST_F(LogFileDaemonTest, LineCutByAFullFileIsEndedBeforeTheNextLine) {
  static const struct {
    const char* name;
    bool as_nobody;
  } kCases[] = {{"root", false}, {"nobody, with a log it may not read", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && (geteuid() != 0 || !FileExists("/usr/bin/setpriv"))) {
      GTEST_SKIP() << "needs root and setpriv to run the daemon as another user";
    }
    // Longer than the marker the daemon writes, which the limit must not stop.
    const std::string earlier = std::string(120, '=') + "\r\n";
    std::error_code ignored;
    std::filesystem::remove_all(RuntimeDir(), ignored);
    unlink(Log().c_str());
    WriteWholeFile(Log(), earlier);
    // No hooks: nobody could not write their records.
    WriteWholeFile(Config(), "PORT = " + ups_.device() + "\nLOG_NAME = " + Log() +
                                 "\nSHUTDOWN_DELAY = 600\n");
    std::vector<std::string> as_user;  // also to raise the limit: root may not here
    std::string program = TernoxBinary();
    if (c.as_nobody) {
      // A copy that nobody can run wherever the build directory is.
      program = dir_.File("ternox");
      std::filesystem::copy_file(TernoxBinary(), program,
                                 std::filesystem::copy_options::overwrite_existing);
      ASSERT_EQ(chmod(program.c_str(), 0755), 0);
      chmod(dir_.path().c_str(), 0755);
      chmod(Config().c_str(), 0644);
      ASSERT_EQ(mkdir(RuntimeDir().c_str(), 0755), 0);
      ASSERT_EQ(chown(RuntimeDir().c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(ups_.device().c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(Log().c_str(), 65534, 65534), 0);
      ASSERT_EQ(chmod(Log().c_str(), 0200), 0);
      as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    unlink(Stderr().c_str());
    // Room for 25 bytes of the start line: the write of it is really cut short, and
    // the file refuses every byte after it until the limit is raised.
    size_t limit = earlier.size() + 25;
    std::vector<std::string> front = as_user;
    front.insert(front.end(), {"/usr/bin/prlimit",
                               "--fsize=" + std::to_string(limit) + ":unlimited"});
    ChildProcess& daemon = StartWrapped(front, program);
    ASSERT_TRUE(WaitUntil([&] { return Check() == 0; }));
    ASSERT_EQ(ReadWholeFile(Log()).size(), limit);
    std::vector<std::string> raise = as_user;
    raise.insert(raise.end(), {"/usr/bin/prlimit", "--pid", std::to_string(daemon.pid()),
                               "--fsize=unlimited:unlimited"});
    ASSERT_EQ(RunToEnd(raise, nullptr), 0);
    ups_.Do("status 10");
    ASSERT_TRUE(WaitForLog(kLogOnBattery));
    std::string log = ReadWholeFile(Log());
    Texts lines = FileLines(Log());
    ASSERT_EQ(lines.size(), 3u) << log;
    EXPECT_EQ(lines[0], std::string(120, '='));
    EXPECT_EQ(lines[1].size(), 25u);
    EXPECT_EQ(lines[1].substr(19), " *** T");
    EXPECT_EQ(lines[2].substr(19), " UPS on battery");
    EXPECT_TRUE(log.ends_with("UPS on battery\r\n"));
    EXPECT_EQ(ReadWholeFile(Stderr()), "ternox: cannot write to log file \"" + Log() +
                                           "\": File too large\n" +
                                           "ternox: log file \"" + Log() +
                                           "\" is written again\n");
    EXPECT_TRUE(daemon.Running());
    daemon.KillGroup();
    ups_.Do("status 08");
  }
}

}  // namespace
