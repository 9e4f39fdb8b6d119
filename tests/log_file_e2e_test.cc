// The daemon's log file end to end: a FIFO as LOG_NAME does not hold the start,
// and a line cut short by a real file size limit is ended before the next line.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

class LogFileDaemonTest : public DaemonTest {
 protected:
  ChildProcess& StartWrapped(const std::vector<std::string>& front) {
    ChildOptions options = Options();
    options.stdout_path = "/dev/null";
    options.stderr_path = Stderr();
    std::vector<std::string> argv = front;
    argv.push_back(TernoxBinary());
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

TEST_F(LogFileDaemonTest, LineCutByAFullFileIsEndedBeforeTheNextLine) {
  // Longer than the marker the daemon writes, which the limit must not stop.
  const std::string earlier = std::string(120, '=') + "\r\n";
  WriteWholeFile(Log(), earlier);
  Configure("SHUTDOWN_DELAY = 600\n");
  // Room for 25 bytes of the start line: the write of it is really cut short, and
  // the file refuses every byte after it until the limit is raised.
  size_t limit = earlier.size() + 25;
  ChildProcess& daemon = StartWrapped(
      {"/usr/bin/prlimit", "--fsize=" + std::to_string(limit) + ":unlimited"});
  ASSERT_TRUE(WaitUntil([&] { return Check() == 0; }));
  ASSERT_EQ(ReadWholeFile(Log()).size(), limit);
  ASSERT_EQ(RunToEnd({"/usr/bin/prlimit", "--pid", std::to_string(daemon.pid()),
                      "--fsize=unlimited:unlimited"},
                     nullptr),
            0);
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
                                         "\": File too large\n" + "ternox: log file \"" +
                                         Log() + "\" is written again\n");
  EXPECT_TRUE(daemon.Running());
}

}  // namespace
