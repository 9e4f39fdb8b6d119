/*
 * Exercises command-line handling in two ways. The table test and the length test call
 * SplitCommandLine and ReadParameters in process through Parse, while the remaining tests start
 * the real program and compare its exit code, standard output and, in some cases, standard error.
 * Usage errors share one expected text, kUsage, and the exit code 255. Where a run might leave
 * traces, such as a log or the effect of a shutdown command, the test points them into a temporary
 * directory and then asserts that they are absent.
 */
#include "core/command_line.h"

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_support.h"

namespace {

// The outcome of one parse. The code and name carry meaning when usable is true; the table test
// skips both otherwise.
struct Parsed {
  bool usable;
  uint8_t code;
  std::string name;
};

// Puts a fixed program name at index 0, so the parameters begin at index 1 as in a real argv. The
// pointers borrow the strings in `parameters`, which outlive the call.
Parsed Parse(const std::vector<std::string>& parameters) {
  std::vector<const char*> argv{"ternox"};
  for (const std::string& p : parameters) argv.push_back(p.c_str());
  // Value-initialised, so code reads as 0 even if ReadParameters returns without setting it.
  Parsed parsed{};
  ByteString name;
  parsed.usable = ReadParameters(
      SplitCommandLine(static_cast<int>(argv.size()), argv.data()), &parsed.code, &name);
  parsed.name = name.str();
  return parsed;
}

// The rows fix several rules at once. Command words ignore case and take "-" or "/", yet
// "/etc/ternox/TERNOX.CFG" is a file name. With two command words the second gives the code, so
// "-check -down" yields 2, while three are refused. A name may stand before or after the word and
// keeps its case.
TEST(CommandLineTest, CommandWordsAndNames) {
  static const struct {
    std::vector<std::string> parameters;
    bool usable;
    uint8_t code;
    const char* name;
  } kCases[] = {
      {{}, true, 0, ""},
      {{"-check"}, true, 1, ""},
      {{"-Check"}, true, 1, ""},
      {{"/check"}, true, 1, ""},
      {{"/CHECK"}, true, 1, ""},
      {{"-down"}, true, 2, ""},
      {{"-shutdown"}, true, 3, ""},
      {{"/Reboot"}, true, 4, ""},
      {{"-down", "-reboot"}, true, 4, ""},
      {{"-check", "-down"}, true, 2, ""},
      {{"-down", "my.cfg"}, true, 2, "my.cfg"},
      {{"My.Cfg", "-down"}, true, 2, "My.Cfg"},
      {{"-x"}, false, 0, ""},  // no command word: a usage error, not a file name
      {{"-chek"}, false, 0, ""},
      {{"-"}, false, 0, ""},
      {{"my.cfg", "--helps"}, false, 0, ""},
      {{"./-x"}, true, 0, "./-x"},
      {{"-t"}, true, 5, ""},
      {{"/T", "my.cfg"}, true, 5, "my.cfg"},
      {{"--help"}, true, 6, ""},
      {{"--version"}, true, 7, ""},
      {{"-rehearse"}, true, 8, ""},
      {{"my.cfg", "/REHEARSE"}, true, 8, "my.cfg"},
      // -t, -rehearse, --help and --version stand alone, in either order.
      {{"-t", "-down"}, false, 0, ""},
      {{"-shutdown", "-t"}, false, 0, ""},
      {{"-rehearse", "-down"}, false, 0, ""},
      {{"-reboot", "-rehearse"}, false, 0, ""},
      {{"--help", "-check"}, false, 0, ""},
      {{"-check", "--version"}, false, 0, ""},
      {{"-t", "-rehearse"}, false, 0, ""},
      {{"--Help", "-chek"}, false, 0, ""},
      {{"/etc/ternox/TERNOX.CFG"}, true, 0, "/etc/ternox/TERNOX.CFG"},
      {{"my file.cfg"}, true, 0, "my file.cfg"},
      {{"", "-down"}, true, 2, ""},  // an empty element is no parameter
      {{"", "", "a.cfg"}, true, 0, "a.cfg"},
      {{"a.cfg", "b.cfg"}, false, 0, ""},
      {{"-check", "-down", "-reboot"}, false, 0, ""},
      {{"-?"}, false, 0, ""},
      {{"/?"}, false, 0, ""},
      {{"-h"}, false, 0, ""},
      {{"/H"}, false, 0, ""},
      {{"a.cfg", "-H"}, false, 0, ""},
  };
  for (const auto& c : kCases) {
    std::string label;
    // The brackets keep empty elements visible: {"", "-down"} is labelled "[][-down]".
    for (const std::string& p : c.parameters) label += "[" + p + "]";
    Parsed parsed = Parse(c.parameters);
    EXPECT_EQ(parsed.usable, c.usable) << label;
    // After a refusal the code and name are not part of the contract, so the zeros in those rows
    // are not compared.
    if (!c.usable) continue;
    EXPECT_EQ(parsed.code, c.code) << label;
    EXPECT_EQ(parsed.name, c.name) << label;
  }
}

// Of 300 bytes the first 255 remain.
TEST(CommandLineTest, ParametersAreCutAt255Bytes) {
  std::string long_name(300, 'n');
  Parsed parsed = Parse({long_name});
  EXPECT_EQ(parsed.name, std::string(255, 'n'));
}

// An array and not a pointer, so that sizeof kUsage - 1 is the length of the text without its
// terminating null.
constexpr char kUsage[] =
    "Ternox 1.4\r\n"
    "\r\n"
    "Usage:    TERNOX [command] [config_name]\r\n"
    "\r\n"
    "Commands:\r\n"
    "   -check      Check TERNOX and UPS presence\r\n"
    "               rc=0 - ok, rc=1 - no TERNOX, rc=2 - no UPS\r\n"
    "   -shutdown   ShutDown OS\r\n"
    "   -down       ShutDown OS and UPS\r\n"
    "   -reboot     ShutDown OS and reboot PC\r\n"
    "\r\n"
    "Run without command for daemon mode.\r\n";

// "-?" and "/h" count as usage errors and exit with 255, unlike "--help", which exits with 0.
TEST(CommandLineTest, BinaryShowsUsageAndExits255) {
  static const std::vector<std::string> kCommandLines[] = {
      {"-?"}, {"/h"}, {"-check", "-down", "-reboot"}, {"a.cfg", "b.cfg"}, {"-chek"},
  };
  for (const auto& parameters : kCommandLines) {
    std::vector<std::string> argv{TernoxBinary()};
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    std::string output;
    EXPECT_EQ(RunToEnd(argv, &output), 255) << parameters[0];
    EXPECT_EQ(output, kUsage) << parameters[0];
  }
}

// A word that stands alone beside a command word is a usage error, whichever comes
// first: "-t -shutdown" must neither check nor shut down.
TEST(CommandLineTest, BinaryRefusesAStandaloneWordBesideACommandWord) {
  ScopedTempDir dir;
  static const std::vector<std::string> kCommandLines[] = {
      {"-t", "-shutdown"}, {"-shutdown", "-t"},       {"-rehearse", "-down"},
      {"-reboot", "-rehearse"}, {"--help", "-shutdown"}, {"-down", "--version"},
  };
  for (const auto& parameters : kCommandLines) {
    ChildOptions options;
    // Both commands append to the same file, so a single check after the loop covers all the runs,
    // whichever command one of them might have reached.
    options.environment["TERNOX_POWEROFF_COMMAND"] = "echo off >> " + dir.File("off");
    options.environment["TERNOX_REBOOT_COMMAND"] = "echo reboot >> " + dir.File("off");
    std::vector<std::string> argv{TernoxBinary()};
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    std::string output;
    EXPECT_EQ(RunToEnd(argv, &output, options), 255) << parameters[0] << parameters[1];
    EXPECT_EQ(output, kUsage) << parameters[0] << parameters[1];
  }
  EXPECT_FALSE(FileExists(dir.File("off")));
}

// The unknown option is named on standard error, as typed; the usage text alone
// goes to standard output. Other usage errors say nothing on standard error.
TEST(CommandLineTest, BinaryNamesAnUnknownOptionOnStandardError) {
  ScopedTempDir dir;
  static const struct {
    std::vector<std::string> parameters;
    const char* error;
  } kCases[] = {
      {{"-chek"}, "ternox: unknown option \"-chek\"\n"},
      {{"my.cfg", "--Helps"}, "ternox: unknown option \"--Helps\"\n"},
      {{"-check", "-"}, "ternox: unknown option \"-\"\n"},
      {{"-?"}, ""},
      {{"a.cfg", "b.cfg"}, ""},
      {{"-t", "-down"}, ""},
  };
  for (const auto& c : kCases) {
    ChildOptions options;
    // Standard error goes to a file so that it can be compared apart from the usage text.
    options.stderr_path = dir.File("stderr");
    std::vector<std::string> argv{TernoxBinary()};
    argv.insert(argv.end(), c.parameters.begin(), c.parameters.end());
    std::string output;
    EXPECT_EQ(RunToEnd(argv, &output, options), 255) << c.parameters[0];
    EXPECT_EQ(output, kUsage) << c.parameters[0];
    EXPECT_EQ(ReadWholeFile(dir.File("stderr")), c.error) << c.parameters[0];
    // Removed so that the next case cannot read the text this one left.
    std::filesystem::remove(dir.File("stderr"));
  }
}

TEST(CommandLineTest, HelpAndVersionExitZero) {
  std::string output;
  EXPECT_EQ(RunToEnd({TernoxBinary(), "--help"}, &output), 0);
  // The help begins with the usage text and goes on after it, so the prefix is compared exactly
  // and the further lines are searched for.
  EXPECT_EQ(output.substr(0, sizeof kUsage - 1), kUsage);
  EXPECT_NE(output.find("   -t  "), std::string::npos);
  EXPECT_NE(output.find("   -rehearse   Rehearse a power failure"), std::string::npos);
  EXPECT_EQ(RunToEnd({TernoxBinary(), "--version"}, &output), 0);
  EXPECT_EQ(output, "ternox 1.4\r\n");
}

TEST(CommandLineTest, MistypedOptionStartsNoDaemon) {
  ScopedTempDir dir;
  // The copy gets a directory of its own, so a TERNOX.LOG found there can come from this run
  // alone.
  std::filesystem::copy_file(TernoxBinary(), dir.File("ternox"));
  std::string output;
  EXPECT_EQ(RunToEnd({dir.File("ternox"), "-chek"}, &output), 255);
  EXPECT_EQ(output, kUsage);
  // A daemon on the defaults would have logged beside the program.
  EXPECT_FALSE(FileExists(dir.File("TERNOX.LOG")));
}

TEST(CommandLineTest, UnwritableStandardOutputEndsWithItsOwnCode) {
  ScopedTempDir dir;
  ChildOptions options;
  // Writes to /dev/full fail with "no space left on device". The same "-?" exits with 255 when its
  // output can be written, so 74 shows that the write error takes precedence.
  options.stdout_path = "/dev/full";
  options.stderr_path = dir.File("stderr");
  ChildProcess child({TernoxBinary(), "-?"}, options);
  int code = child.Wait();
  EXPECT_EQ(code, 74);
  EXPECT_NE(ReadWholeFile(dir.File("stderr")).find("cannot write to standard output"),
            std::string::npos);
}

}  // namespace
