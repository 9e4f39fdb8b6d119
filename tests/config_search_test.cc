// The configuration search through the real binary, copied into a directory of
// its own so that "beside the program" is a place the test owns.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "log/log_texts.h"
#include "tests/test_support.h"

namespace {

class ConfigSearchTest : public testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir_.File("bin").c_str(), 0755);
    std::filesystem::copy_file(TernoxBinary(), Program());
  }
  std::string Program() { return dir_.File("bin/ternox"); }

  // Runs `ternox -shutdown NAME` with no daemon: it loads the settings, logs its
  // request, runs the power-off recorder and sleeps; the test reads what it printed.
  std::string RunShutdown(const std::string& name, const std::string& etc = "") {
    ChildOptions options;
    options.environment["TERNOX_POWEROFF_COMMAND"] =
        "echo off >> " + dir_.File("powered-off");
    if (!etc.empty())
      options.environment["ETC"] = etc;
    else
      options.unset.push_back("ETC");
    ChildProcess child({Program(), "-shutdown", name}, options);
    EXPECT_TRUE(WaitUntil([&] { return FileExists(dir_.File("powered-off")); }));
    child.KillGroup();
    unlink(dir_.File("powered-off").c_str());
    return child.ReadAllOutput(std::chrono::seconds(2));
  }
  ScopedTempDir dir_;
};

TEST_F(ConfigSearchTest, NamedFileThenProgramDirectoryThenEtc) {
  std::string missing = dir_.File("Missing.cfg");
  std::string output = RunShutdown(missing);
  EXPECT_EQ(output.substr(0, output.find("\r\n", output.find("\r\n") + 2) + 2),
            "Cannot open config file " + missing +
                "\r\nConfig file not found. Using default settings.\r\n");
  // The default log lives beside the program.
  EXPECT_EQ(FileLines(dir_.File("bin/TERNOX.LOG"), true),
            std::vector<std::string>{kLogAdminShutdown});

  mkdir(dir_.File("etc").c_str(), 0755);
  WriteWholeFile(dir_.File("etc/TERNOX.CFG"),
                 "LOG_NAME = " + dir_.File("etc.log") + "\n");
  output = RunShutdown(missing, dir_.File("etc"));
  EXPECT_EQ(output.substr(0, output.find("\r\n") + 2),
            "Cannot open config file " + missing + "\r\n");
  EXPECT_EQ(output.find("Config file not found"), std::string::npos);
  EXPECT_EQ(FileLines(dir_.File("etc.log"), true),
            std::vector<std::string>{kLogAdminShutdown});

  // Beside the program comes before $ETC.
  WriteWholeFile(dir_.File("bin/TERNOX.CFG"),
                 "LOG_NAME = " + dir_.File("beside.log") + "\nQUIET = on\n");
  output = RunShutdown(missing, dir_.File("etc"));
  EXPECT_EQ(output, "Cannot open config file " + missing + "\r\n");
  EXPECT_EQ(FileLines(dir_.File("beside.log"), true),
            std::vector<std::string>{kLogAdminShutdown});
}

}  // namespace
