// A secondary under test: the real binary following a UPS served at a PORT of
// the form NAME@HOST:PORT, in a directory of its own. Several can run side by
// side, and beside a DaemonTest primary.
#ifndef TERNOX_TESTS_SECONDARY_DAEMON_H_
#define TERNOX_TESTS_SECONDARY_DAEMON_H_

#include <sys/stat.h>

#include <string>

#include "tests/test_daemon.h"

class SecondaryDaemon : public TestDaemon {
 public:
  // Writes the configuration (mode 0600: it may hold the password) with
  // PORT = `port_setting` and `extra` lines.
  void Configure(const std::string& port_setting, const std::string& extra = "") {
    WriteConfig(port_setting, extra);
    chmod(Config().c_str(), 0600);
  }
};

#endif  // TERNOX_TESTS_SECONDARY_DAEMON_H_
