// Writes that never wait, against a real pseudo terminal whose reader falls behind:
// what a console takes in part is finished before anything else, never cut.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// Standard output on the device end of a pseudo terminal for the life of the object.
class TerminalAsStdout {
 public:
  TerminalAsStdout() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master_);
    unlockpt(master_);
    int device = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode;
    tcgetattr(device, &mode);
    cfmakeraw(&mode);
    tcsetattr(device, TCSANOW, &mode);
    saved_ = fcntl(1, F_DUPFD_CLOEXEC, 0);
    dup2(device, 1);
    close(device);
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~TerminalAsStdout() {
    dup2(saved_, 1);
    close(saved_);
    close(master_);
  }
  // Reads what the terminal passed on until `size` bytes came in all.
  void ReadUpTo(size_t size) {
    WaitUntil([&] {
      char buffer[65536];
      ssize_t n;
      while ((n = read(master_, buffer, sizeof buffer)) > 0)
        received_.append(buffer, static_cast<size_t>(n));
      return received_.size() >= size;
    });
  }
  const std::string& received() const { return received_; }

 private:
  int master_ = -1;
  int saved_ = -1;
  std::string received_;
};

TEST(WriteWithoutWaitingTest, PartlyTakenLineIsFinishedBeforeTheNext) {
  std::string passed;
  bool refused = false;
  std::string received;
  {
    TerminalAsStdout terminal;
    // Lines of odd length, so that the terminal's buffer ends inside one.
    for (int i = 0; i < 100000 && !refused; ++i) {
      std::string line =
          std::to_string(i) + " " + std::string(197, 'a' + i % 26) + "\r\n";
      if (WriteWithoutWaiting(kStandardOutput, line)) {
        passed += line;
      } else {
        refused = true;
      }
    }
    // All but the rest of the line it took in part.
    terminal.ReadUpTo(passed.size() - 256);
    std::string last = "last line\r\n";
    if (WriteWithoutWaiting(kStandardOutput, last)) passed += last;
    terminal.ReadUpTo(passed.size());
    received = terminal.received();
  }
  EXPECT_TRUE(refused);  // the terminal's buffer did fill up
  EXPECT_TRUE(passed.ends_with("last line\r\n"));
  EXPECT_EQ(received.size(), passed.size());
  EXPECT_TRUE(received == passed);
}

}  // namespace
