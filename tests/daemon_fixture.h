// A daemon under test: the real binary against the simulator, with its own
// runtime directory, log, configuration, hook record and power-off recorder.
#ifndef TERNOX_TESTS_DAEMON_FIXTURE_H_
#define TERNOX_TESTS_DAEMON_FIXTURE_H_

#include <string>

#include "gtest/gtest.h"
#include "tests/test_daemon.h"
#include "tests/test_support.h"

class DaemonTest : public testing::Test, public TestDaemon {
 protected:
  // The daemons end before the simulator they talk to.
  ~DaemonTest() override { daemons_.clear(); }

  // Writes the configuration on the simulator's device (or `port`), with `extra`
  // lines.
  void Configure(const std::string& extra = "", const std::string& port = "") {
    WriteConfig(port.empty() ? ups_.device() : port, extra);
  }

  // Waits until the simulator has seen `polls` more "Q" or "Y" commands.
  bool WaitForPolls(char command, size_t polls) {
    size_t target = ups_.CountReceived(command) + polls;
    return WaitUntil([&] { return ups_.CountReceived(command) >= target; },
                     std::chrono::milliseconds(2000 * (polls + 2)));
  }

  SimulatedUps ups_;
};

#endif  // TERNOX_TESTS_DAEMON_FIXTURE_H_
