// Configuration files that never end or never open: anything but a regular file is
// refused and the search goes on; a file over 1 MiB is read up to that size.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/config_file.h"
#include "config/settings.h"
#include "core/command_line.h"
#include "log/console_copy.h"
#include "gtest/gtest.h"
#include "tests/test_support.h"

namespace {

class ConfigFileKindTest : public testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir_.File("bin").c_str(), 0755);
    std::filesystem::copy_file(TernoxBinary(), dir_.File("bin/ternox"));
    // The candidate after the refused one: a port that does not exist ends the
    // daemon with 254 once the settings are loaded.
    mkdir(dir_.File("etc").c_str(), 0755);
    WriteWholeFile(dir_.File("etc/TERNOX.CFG"), "PORT = " + dir_.File("no-port") +
                                                    "\nLOG_NAME = " + dir_.File("log") +
                                                    "\nQUIET = on\n");
  }

  // Runs the daemon with `arguments`; its output, and its exit code in `*code`.
  std::string RunDaemon(const std::vector<std::string>& arguments, int* code) {
    std::vector<std::string> argv{dir_.File("bin/ternox")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildOptions options;
    options.environment["ETC"] = dir_.File("etc");
    ChildProcess child(argv, options);
    std::string output = child.ReadAllOutput(std::chrono::seconds(10));
    *code = child.Wait(std::chrono::seconds(5));
    return output;
  }

  ScopedTempDir dir_;
};

TEST_F(ConfigFileKindTest, NamedFileThatIsNoRegularFileIsRefused) {
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0644), 0);
  static const struct {
    std::string name;
    const char* kind;
  } kCases[] = {
      {dir_.File("fifo"), "a FIFO"},  // nobody writes: the open must not wait
      {"/dev/zero", "a character device"},
      {dir_.File("etc"), "a directory"},
  };
  for (const auto& c : kCases) {
    int code = 0;
    std::string output = RunDaemon({c.name}, &code);
    EXPECT_EQ(output, "Config file " + c.name + " is " + c.kind +
                          ", not a regular file\r\nCannot open config file " + c.name +
                          "\r\n");
    EXPECT_EQ(code, 254) << c.name;  // the settings of $ETC/TERNOX.CFG were used
  }
}

TEST_F(ConfigFileKindTest, FileBesideTheProgramThatIsAFifoIsRefused) {
  ASSERT_EQ(mkfifo(dir_.File("bin/TERNOX.CFG").c_str(), 0644), 0);
  int code = 0;
  EXPECT_EQ(RunDaemon({}, &code), "Config file " + dir_.File("bin/TERNOX.CFG") +
                                      " is a FIFO, not a regular file\r\n");
  EXPECT_EQ(code, 254);
}

TEST_F(ConfigFileKindTest, FileOverOneMebibyteIsReadUpToThatSize) {
  static const int kMebibyte = 1 << 20;
  std::string head = "QUIET = on\n";
  std::string last = "PORT = last\n";
  std::string filler(kMebibyte - head.size() - last.size(), '#');
  filler.back() = '\n';
  std::string path = dir_.File("big.cfg");
  ConfigName = ByteString(path);
  // Exactly 1 MiB: all of it is read.
  WriteWholeFile(path, head + filler + last);
  {
    CapturedStdout capture(dir_.File("stdout"));
    LoadSettings(ConfigName, PassMessageToConsole);
  }
  EXPECT_EQ(ReadWholeFile(dir_.File("stdout")), "");
  EXPECT_EQ(Settings.PORT, "last");

  // One more line: it is not read, and that is said.
  WriteWholeFile(path, head + filler + last + "PORT = beyond\n");
  {
    CapturedStdout capture(dir_.File("stdout"));
    LoadSettings(ConfigName, PassMessageToConsole);
  }
  EXPECT_EQ(
      ReadWholeFile(dir_.File("stdout")),
      "Config file " + path + " is larger than 1048576 bytes: the rest is not read\r\n");
  EXPECT_TRUE(Settings.QUIET);
  EXPECT_EQ(Settings.PORT, "last");
}

}  // namespace
