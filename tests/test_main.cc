// Test entry point. Before any test runs, the power-off and reboot commands are
// replaced by harmless ones and the runtime directory by a private one, so that no
// test, however written, can reach the real power-off or a real daemon.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "net/tls.h"
#include "tests/test_support.h"

int main(int argc, char** argv) {
  // A code path that starts "its own program" again in a helper role (the network
  // server, the network client, the TLS pair) would start this binary: it must end
  // at once instead of running the whole suite again, and again.
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--internal-", 11) == 0) {
      fprintf(stderr, "the test binary has no role %s\n", argv[i]);
      return 70;
    }
  }
  setenv("TERNOX_POWEROFF_COMMAND", "true", 1);
  setenv("TERNOX_REBOOT_COMMAND", "true", 1);
  static ScopedTempDir runtime;
  setenv("TERNOX_RUNTIME_DIR", runtime.path().c_str(), 1);
  SetTlsModulePathForTesting(TERNOX_TLS_MODULE);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
