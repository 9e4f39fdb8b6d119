// The daemon's console end to end: a console that takes nothing (a pipe nobody
// reads, a stuck journal socket, a stopped terminal) never holds the daemon up,
// the lines it missed are counted, and the journal gets its own form.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

// One end for the daemon's standard output, one the test reads only when it wants.
struct ConsoleEnds {
  int daemon_end = -1;
  int reader_end = -1;
  std::string terminal_path;  // for a pseudo terminal, the device of `daemon_end`
  ~ConsoleEnds() {
    if (daemon_end >= 0) close(daemon_end);
    if (reader_end >= 0) close(reader_end);
  }
  // Everything the console received within `limit` once `done` holds for it.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string text;
    WaitUntil(
        [&] {
          pollfd ready{reader_end, POLLIN, 0};
          while (poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
            char buffer[4096];
            ssize_t n = read(reader_end, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
          }
          return done(text);
        },
        limit);
    return text;
  }
};

// "device:inode" of a descriptor, as the service manager sets JOURNAL_STREAM.
std::string StreamName(int fd) {
  struct stat info;
  fstat(fd, &info);
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// A pipe whose buffer is full before the daemon starts.
void MakeFullPipe(ConsoleEnds* ends) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ends->reader_end = fds[0];
  ends->daemon_end = fds[1];
  (void)fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Filled through a description of the test's own, so that the daemon's stays
  // blocking as a shell would hand it over.
  std::string self = "/proc/self/fd/" + std::to_string(fds[1]);
  int filler = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::string block(512, 'x');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);
}

// A stream socket, as the journal hands out, whose sending side is full.
void MakeFullSocket(ConsoleEnds* ends) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ends->daemon_end = fds[0];
  ends->reader_end = fds[1];
  int size = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::string block(512, 'x');
  while (send(fds[0], block.data(), block.size(), MSG_DONTWAIT) > 0) {
  }
}

void OpenTerminal(ConsoleEnds* ends) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  ends->reader_end = master;
  ends->terminal_path = ptsname(master);
  ends->daemon_end = open(ends->terminal_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(ends->daemon_end, 0);
  termios mode;
  tcgetattr(ends->daemon_end, &mode);
  cfmakeraw(&mode);
  mode.c_iflag |= IXON;  // Ctrl-S stops the output, Ctrl-Q starts it again
  tcsetattr(ends->daemon_end, TCSANOW, &mode);
}

// True once a write to the terminal would wait (it is stopped) or, with
// `stopped` false, once it takes bytes again.
bool TerminalIs(const ConsoleEnds& ends, bool stopped) {
  int probe =
      open(ends.terminal_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  bool took = write(probe, ".", 1) == 1;
  close(probe);
  return took != stopped;
}

// Ctrl-S typed on the terminal: it takes nothing until Ctrl-Q.
void MakeStoppedTerminal(ConsoleEnds* ends) {
  OpenTerminal(ends);
  ASSERT_EQ(write(ends->reader_end, "\x13", 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return TerminalIs(*ends, true); }));
}

// The lines of console text split at LF, each without its line end, and without
// the dots the terminal probe left.
Texts ConsoleLines(const std::string& text) {
  Texts lines;
  size_t start = text.find_first_not_of('.');
  while (start != std::string::npos && start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The text of a console line, without a priority prefix and the 20-byte stamp.
std::string EventText(std::string line) {
  if (!line.empty() && line[0] == '<') line.erase(0, line.find('>') + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.size() >= 20 ? line.substr(20) : std::string();
}

class ConsoleTest : public DaemonTest {
 protected:
  ChildProcess& StartDaemonOn(int fd, const std::map<std::string, std::string>& env = {},
                              const std::string& stderr_path = "") {
    ChildOptions options = Options();
    options.stdout_fd = fd;
    options.stderr_path = stderr_path;
    for (const auto& [name, value] : env) options.environment[name] = value;
    daemons_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TernoxBinary(), Config()}, options));
    return *daemons_.back();
  }
};

struct StalledConsole {
  const char* name;
  void (*make)(ConsoleEnds*);
  bool journal;
};
void PrintTo(const StalledConsole& console, std::ostream* out) { *out << console.name; }
const StalledConsole kStalledConsoles[] = {
    {"PipeNobodyReads", MakeFullPipe, false},
    {"StuckJournalSocket", MakeFullSocket, true},
    {"StoppedTerminal", MakeStoppedTerminal, false},
};

class StalledConsoleTest : public ConsoleTest,
                           public testing::WithParamInterface<StalledConsole> {};

// A start and a reload on a file with a problem line: the loader's console
// messages must not hold either of them.
TEST_P(StalledConsoleTest, NeverHoldsTheDaemonUp) {
  ConsoleEnds console;
  GetParam().make(&console);
  ASSERT_GE(console.daemon_end, 0);
  std::map<std::string, std::string> env;
  if (GetParam().journal) env["JOURNAL_STREAM"] = StreamName(console.daemon_end);
  Configure("SHUTDOWN_DELAY = 1\nnot a setting\n");
  ChildProcess& daemon = StartDaemonOn(console.daemon_end, env);
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ASSERT_TRUE(WaitForPolls('Q', 1));
  EXPECT_EQ(Check(), 0);
  Configure("SHUTDOWN_DELAY = 1\nnot a setting either\n");
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(WaitForLog(ReloadRefusedText("1 problem in the file")));
  ASSERT_TRUE(WaitForPolls('Q', 2));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForRecord());  // the shutdown went through, notice and all
  EXPECT_EQ(RecordText(), "poweroff\n");
  EXPECT_EQ(LogCount(kLogSystemShutdown), 1u);
}

INSTANTIATE_TEST_SUITE_P(Consoles, StalledConsoleTest,
                         testing::ValuesIn(kStalledConsoles),
                         [](const testing::TestParamInfo<StalledConsole>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(ConsoleTest, ConsoleTakingLinesAgainIsToldHowManyItMissed) {
  ConsoleEnds console;
  MakeStoppedTerminal(&console);
  Configure("SHUTDOWN_DELAY = 600\n");
  StartDaemonOn(console.daemon_end);
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ASSERT_TRUE(WaitForPolls('Q', 1));
  ASSERT_EQ(write(console.reader_end, "\x11", 1), 1);  // Ctrl-Q
  ASSERT_TRUE(WaitUntil([&] { return TerminalIs(console, false); }));
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  std::string text = console.ReadUntil([](const std::string& t) {
    return t.find("UPS on battery\r\n") != std::string::npos;
  });
  Texts lines = ConsoleLines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(EventText(lines[0]), "Console was blocked: 2 lines dropped");
  EXPECT_EQ(EventText(lines[1]), kLogOnBattery);
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogOnBattery}));
}

TEST_F(ConsoleTest, JournalGetsPrioritiesAndNoCarriageReturns) {
  ConsoleEnds console;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  console.daemon_end = fds[0];
  console.reader_end = fds[1];
  Configure("SHUTDOWN_DELAY = 600\nEXEC_NOPOWER = false\n");
  StartDaemonOn(console.daemon_end, {{"JOURNAL_STREAM", StreamName(fds[0])}});
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  ups_.Do("status 10");
  std::string text = console.ReadUntil(
      [](const std::string& t) { return t.find("rc = 1\n") != std::string::npos; });
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  Texts lines = ConsoleLines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  static const struct {
    const char* priority;
    const char* text;
  } kExpected[] = {{"<5>", kLogStarted},
                   {"<5>", kLogLinkEstablished},
                   {"<4>", kLogOnBattery},
                   {"<3>", "Exec false rc = 1"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, 3), kExpected[i].priority) << lines[i];
    EXPECT_EQ(EventText(lines[i]), kExpected[i].text);
  }
  // The log file keeps its CR LF.
  EXPECT_NE(ReadWholeFile(Log()).find("UPS on battery\r\n"), std::string::npos);
  EXPECT_EQ(LogTexts(), (Texts{kLogStarted, kLogLinkEstablished,
                               kLogOnBattery, "Exec false rc = 1"}));
}

TEST_F(ConsoleTest, JournalSeesFatalErrorsAsErrorsAndOtherStreamsKeepTheirLineEnds) {
  static const struct {
    bool matching;
    const char* first;
    const char* warning;
    const char* second;
  } kCases[] = {
      {true, "<5>", "<4>", "<3>"},
      {false, "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.matching ? "journal" : "another stream");
    unlink(Log().c_str());
    ConsoleEnds console;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    console.daemon_end = fds[0];
    console.reader_end = fds[1];
    Configure("not a setting\n", dir_.File("no-such-port"));
    ChildProcess& daemon = StartDaemonOn(
        fds[0], {{"JOURNAL_STREAM", c.matching ? StreamName(fds[0]) : "1:1"}});
    EXPECT_EQ(daemon.Wait(), 254);
    std::string text = console.ReadUntil(
        [](const std::string& t) { return t.find("port") != std::string::npos; });
    Texts lines = ConsoleLines(text);
    // The configuration message, the start line, the warning about line 8, the
    // fatal line and its reason.
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], std::string(c.warning) + " <!!!> Config error in line 8" +
                            (c.matching ? "" : "\r"));  // the journal gets no CR
    EXPECT_TRUE(lines[1].starts_with(c.first));
    EXPECT_TRUE(lines[2].starts_with(c.warning));
    for (size_t i : {3u, 4u}) {
      EXPECT_TRUE(lines[i].starts_with(c.second)) << lines[i];
      EXPECT_EQ(lines[i].back() == '\r', !c.matching);
    }
    EXPECT_EQ(EventText(lines[3]),
              "FATAL ERROR: Cannot open port \"" + dir_.File("no-such-port") + "\"");
  }
}

}  // namespace
