/*
 * Loads configuration text in-process and checks both what is printed and what ends up in the
 * settings. The fixture writes a file, stores its path in the global ConfigName, runs LoadSettings
 * with stdout captured, and then compares the output and the global Settings. These globals
 * outlive a test, so ConfigName has to be set or cleared before a load. ReadConfiguration is
 * checked separately because it returns its result instead of putting it in force. The last tests
 * call the number, switch and text helpers directly, without a file.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "config/settings.h"
#include "config/settings_table.h"
#include "core/command_line.h"
#include "log/console_copy.h"
#include "gtest/gtest.h"
#include "tests/test_support.h"

namespace {

// Loads `contents` as the named configuration file and returns what was printed.
class ConfigFileTest : public testing::Test {
 protected:
  // An inherited ETC would add a directory to the search, and a TERNOX.CFG there could replace the
  // expected defaults. This also undoes the setenv of the $ETC test for whichever test runs next.
  void SetUp() override { unsetenv("ETC"); }

  // Returns only the printed messages; the loaded values are left in Settings. The same file is
  // overwritten each time, so a test can call this in a loop.
  std::string Load(const std::string& contents) {
    WriteWholeFile(dir_.File("ternox.cfg"), contents);
    ConfigName = ByteString(dir_.File("ternox.cfg"));
    return LoadCapturingOutput();
  }

  std::string LoadCapturingOutput() {
    {
      // The inner block ends the capture before the file is read back.
      CapturedStdout capture(dir_.File("stdout"));
      LoadSettings(ConfigName, PassMessageToConsole);
    }
    return ReadWholeFile(dir_.File("stdout"));
  }

  ScopedTempDir dir_;
};

TEST_F(ConfigFileTest, StringValuesKeepTheirCase) {
  static const struct {
    const char* line;
    // A pointer to member lets each row name the setting it checks.
    ByteString SettingsRecord::*field;
    const char* value;
  } kCases[] = {
      {"port = com1", &SettingsRecord::PORT, "com1"},
      {"Port:com3", &SettingsRecord::PORT, "com3"},
      {"PORT = /dev/ttyUSB0", &SettingsRecord::PORT, "/dev/ttyUSB0"},
      {"PORT =", &SettingsRecord::PORT, ""},
      {"EXEC_DOWN = shutdn.cmd  now \t  fast ; going down", &SettingsRecord::EXEC_DOWN,
       "shutdn.cmd now fast"},
      {"exec_down = set a=b", &SettingsRecord::EXEC_DOWN, "set a=b"},
      {"  EXEC_NOPOWER\t=  wall  'On battery'  # comment", &SettingsRecord::EXEC_NOPOWER,
       "wall 'On battery'"},
      {"Exec_Power = a:b", &SettingsRecord::EXEC_POWER, "a:b"},
      {"EXEC_CONNECTION_LOST=x", &SettingsRecord::EXEC_CONNECTION_LOST, "x"},
      {"EXEC_CONNECTION_OK = y", &SettingsRecord::EXEC_CONNECTION_OK, "y"},
      {"LOG_NAME = /var/log/Ternox.log", &SettingsRecord::LOG_NAME,
       "/var/log/Ternox.log"},
      {"LOG_NAME:d:\\ups.log", &SettingsRecord::LOG_NAME, "d:\\ups.log"},
  };
  for (const auto& c : kCases) {
    // The added CR LF shows that the carriage return doesn't end up in the value.
    EXPECT_EQ(Load(std::string(c.line) + "\r\n"), "") << c.line;
    EXPECT_EQ((Settings.*c.field).str(), c.value) << c.line;
  }
}

// A value that can't be used puts the default back silently: 300, off, on, off. It does not keep
// an earlier good value: 30 followed by "x" gives 300, not 30.
TEST_F(ConfigFileTest, NumbersAndSwitches) {
  static const struct {
    const char* lines;
    int32_t delay;
    bool quiet, popup, hard;
  } kCases[] = {
      {"SHUTDOWN_DELAY = 60", 60, false, true, false},
      {"SHUTDOWN_DELAY = 60 # seconds", 60, false, true, false},
      {"SHUTDOWN_DELAY = -5", -5, false, true, false},
      {"SHUTDOWN_DELAY = $3C", 60, false, true, false},
      {"SHUTDOWN_DELAY = 2147483647", 2147483647, false, true, false},
      {"SHUTDOWN_DELAY = abc", 300, false, true, false},
      {"SHUTDOWN_DELAY =", 300, false, true, false},
      {"SHUTDOWN_DELAY = 1 0", 300, false, true, false},
      {"SHUTDOWN_DELAY = 2147483648", 300, false, true, false},
      {"SHUTDOWN_DELAY = 30\nSHUTDOWN_DELAY = x", 300, false, true, false},
      {"QUIET = yes\nPOPUP_MSG = yes", 300, false, true, false},
      {"QUIET = on\nPOPUP_MSG = off\nHARD_SHUTDOWN = Enable", 300, true, false, true},
      {"quiet = 1\npopup_msg = Disable\nhard_shutdown = TRUE", 300, true, false, false},
      {"QUIET =\nPOPUP_MSG =\nHARD_SHUTDOWN=", 300, false, true, false},
      {"QUIET = On\nQUIET = 0", 300, false, true, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Load(c.lines), "") << c.lines;
    EXPECT_EQ(Settings.SHUTDOWN_DELAY, c.delay) << c.lines;
    EXPECT_EQ(Settings.QUIET, c.quiet) << c.lines;
    EXPECT_EQ(Settings.POPUP_MSG, c.popup) << c.lines;
    EXPECT_EQ(Settings.HARD_SHUTDOWN, c.hard) << c.lines;
  }
}

// Blank and comment lines count towards the reported number, and reading goes on after a bad line.
// "EXEC_DOWN: set a=b" fails because '=' wins over ':', making the key "EXEC_DOWN: set a", which
// is no setting.
TEST_F(ConfigFileTest, BadLinesAreReportedAndSkipped) {
  static const struct {
    const char* contents;
    const char* output;
  } kCases[] = {
      {"# comment\r\n\r\nNO_SUCH_KEY = 1\r\nPORT = com4\r\n",
       " <!!!> Config error in line 3\r\n"},
      {"PORT\r\nSHUTDOWN_DELAY = 9\r\n", " <!!!> Config error in line 1\r\n"},
      {"EXEC_DOWN: set a=b\nPORT=com4", " <!!!> Config error in line 1\r\n"},
      {" \t \n; only a comment\n= value\nPORT = com4\n",
       " <!!!> Config error in line 3\r\n"},
      {"PORTS = x\nPORT = com4\nbad\n",
       " <!!!> Config error in line 1\r\n"
       " <!!!> Config error in line 3\r\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Load(c.contents), c.output) << c.contents;
    // Rows containing com4 also prove that a valid line is still applied alongside a bad one.
    if (std::string(c.contents).find("com4") != std::string::npos) {
      EXPECT_EQ(Settings.PORT, "com4") << c.contents;
    }
  }
}

// Reading a configuration writes nothing and changes nothing: the messages, the
// problems and where each setting came from are what it gives back.
TEST_F(ConfigFileTest, ReadingIsPure) {
  // Puts a known port in force first, so that any change made by the later read would show.
  Load("PORT = com3\n");
  ASSERT_EQ(Settings.PORT, "com3");
  ByteString in_force = ConfigFilePath;
  WriteWholeFile(dir_.File("other.cfg"),
                 "# other\nPORT = /dev/ttyUSB0\nbad\nSHUTDOWN_DELAY = 5s\n");
  LoadedConfig loaded;
  {
    CapturedStdout capture(dir_.File("stdout"));
    loaded = ReadConfiguration(ByteString(dir_.File("other.cfg")));
  }
  EXPECT_EQ(ReadWholeFile(dir_.File("stdout")), "");
  EXPECT_EQ(Settings.PORT, "com3");
  EXPECT_EQ(ConfigFilePath, in_force);

  EXPECT_EQ(loaded.file, dir_.File("other.cfg"));
  EXPECT_EQ(loaded.settings.PORT, "/dev/ttyUSB0");
  EXPECT_EQ(loaded.settings.SHUTDOWN_DELAY, 300);
  EXPECT_EQ(loaded.console, std::vector<std::string>{" <!!!> Config error in line 3"});
  ASSERT_EQ(loaded.problems.size(), 2u);
  EXPECT_EQ(loaded.problems[0].line, 3);
  EXPECT_EQ(loaded.problems[1].line, 4);
  EXPECT_EQ(loaded.source_lines[SettingIndex(*FindSetting("PORT"))], 2);
  // The line is recorded even though its value was refused and 300 stayed. Lines count from 1, so
  // 0 below means the file doesn't mention the setting.
  EXPECT_EQ(loaded.source_lines[SettingIndex(*FindSetting("SHUTDOWN_DELAY"))], 4);
  EXPECT_EQ(loaded.source_lines[SettingIndex(*FindSetting("LOG_NAME"))], 0);
}

TEST_F(ConfigFileTest, DefaultsWithoutAFile) {
  ConfigName = ByteString(dir_.File("missing.cfg"));
  EXPECT_EQ(LoadCapturingOutput(),
            "Cannot open config file " + dir_.File("missing.cfg") +
                "\r\nConfig file not found. Using default settings.\r\n");
  EXPECT_EQ(Settings.PORT, "COM2");
  EXPECT_EQ(Settings.SHUTDOWN_DELAY, 300);
  EXPECT_TRUE(Settings.EXEC_DOWN.empty());
  EXPECT_TRUE(Settings.EXEC_CONNECTION_OK.empty());
  EXPECT_EQ(Settings.LOG_NAME, ProgramDirectory() + "TERNOX.LOG");
  EXPECT_FALSE(Settings.QUIET);
  EXPECT_TRUE(Settings.POPUP_MSG);
  EXPECT_FALSE(Settings.HARD_SHUTDOWN);

  ConfigName = ByteString(dir_.path());  // a directory is no configuration file
  EXPECT_EQ(LoadCapturingOutput(),
            "Config file " + dir_.path() + " is a directory, not a regular file\r\n" +
                "Cannot open config file " + dir_.path() +
                "\r\nConfig file not found. Using default settings.\r\n");
}

TEST_F(ConfigFileTest, EtcDirectoryIsSearched) {
  mkdir(dir_.File("etc").c_str(), 0755);
  WriteWholeFile(dir_.File("etc/TERNOX.CFG"), "PORT = from-etc\n");
  // A name left by an earlier test would be tried first and could print a message, while this test
  // expects no output.
  ConfigName.clear();
  // The directory must work with and without a trailing slash.
  for (const std::string& etc : {dir_.File("etc"), dir_.File("etc") + "/"}) {
    setenv("ETC", etc.c_str(), 1);
    EXPECT_EQ(LoadCapturingOutput(), "") << etc;
    EXPECT_EQ(Settings.PORT, "from-etc") << etc;
  }
}

TEST_F(ConfigFileTest, GarbageNeverCrashesOrHangs) {
  std::string garbage;
  // The fixed seed makes the bytes the same on every run, and unsigned overflow simply wraps.
  unsigned state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1103515245 + 12345;
    garbage += static_cast<char>(state >> 16);
  }
  Load(garbage);
  // Just under the 1 MiB a configuration file may have.
  std::string huge_line = "PORT = " + std::string((1 << 20) - 32, 'p') + "\nQUIET = on\n";
  EXPECT_EQ(Load(huge_line), "");
  // The overlong value is cut to 248 characters. The rest of that line is dropped without an
  // error, and the QUIET line after it still counts.
  EXPECT_EQ(Settings.PORT.view(), std::string(248, 'p'));
  EXPECT_TRUE(Settings.QUIET);
  // The explicit length is needed because the constructor would otherwise stop at the NUL byte.
  EXPECT_EQ(Load(std::string("PORT = a\0b", 10)), "");
  EXPECT_EQ(Settings.PORT.view(), std::string("a\0b", 3));
}

TEST_F(ConfigFileTest, ReadErrorsThatKeepComingEndTheReading) {
  // On Linux this file opens, but reading at offset 0 fails because nothing is mapped there. Each
  // failure is reported as a bad line, and loading has to stop after the third instead of looping.
  ConfigName = "/proc/self/mem";
  EXPECT_EQ(LoadCapturingOutput(),
            " <!!!> Config error in line 1\r\n <!!!> Config error in line 2\r\n"
            " <!!!> Config error in line 3\r\n");
}

// '$' marks hexadecimal, which may fill all 32 bits, so $FFFFFFFF is -1, while $100000000 is
// refused. Decimal stops at 2147483647. Surrounding spaces are accepted, a tab is not.
TEST(ParseConfigNumberTest, Values) {
  static const struct {
    const char* text;
    bool ok;
    int32_t value;
  } kCases[] = {
      {"0", true, 0},
      {"60", true, 60},
      {"+7", true, 7},
      {"-5", true, -5},
      {"  42  ", true, 42},
      {"$3C", true, 60},
      {"$3c", true, 60},
      {"$FFFFFFFF", true, -1},
      {"-$10", true, -16},
      {"$80000000", true, INT32_MIN},
      {"2147483647", true, 2147483647},
      {"-2147483647", true, -2147483647},
      {"2147483648", false, 0},
      {"$100000000", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"+$", false, 0},
      {"1 0", false, 0},
      {"12a", false, 0},
      {"\t5", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : kCases) {
    // The value is compared only on success, so these cases promise nothing about it after a
    // failure.
    int32_t value = 99;
    EXPECT_EQ(ParseConfigNumber(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// The result 2 means neither on nor off; YES and TRUE fall there, which is why they leave a switch
// at its default in a file.
TEST(ParseSwitchWordTest, Words) {
  static const struct {
    const char* word;
    int result;
  } kCases[] = {{"ON", 1},  {"on", 1},      {"Enable", 1}, {"1", 1},   {"OFF", 0},
                {"off", 0}, {"DISABLE", 0}, {"0", 0},      {"YES", 2}, {"TRUE", 2},
                {"", 2},    {"01", 2},      {"o n", 2}};
  for (const auto& c : kCases) EXPECT_EQ(ParseSwitchWord(c.word), c.result) << c.word;
}

TEST(TextOperationsTest, SqueezeTrimCutSplit) {
  ByteString text = " \ta  \t b\t";
  SqueezeBlanks(&text);
  EXPECT_EQ(text, " a b ");
  // Trimming removes control characters as well as spaces at both ends, but keeps the \x02 in the
  // middle.
  text = ByteString(std::string("\x01 x\x02y \x1f", 7));
  TrimBlanks(&text);
  EXPECT_EQ(text.view(), "x\x02y");
  text = "a;b#c";
  CutComment(&text);
  EXPECT_EQ(text, "a");
  text = "a#b;c";
  CutComment(&text);
  EXPECT_EQ(text, "a");
  // A failed split must leave the key as it was, hence the preset values.
  ByteString key = "k", value = "v";
  EXPECT_FALSE(SplitEntry("no separator", &key, &value));
  EXPECT_EQ(key, "k");
  // The '=' separates even though a ':' comes earlier.
  EXPECT_TRUE(SplitEntry("a:b=c:d", &key, &value));
  EXPECT_EQ(key, "a:b");
  EXPECT_EQ(value, "c:d");
  // Only a to z change; the byte \xe4 and '{', which directly follows 'z' in ASCII, stay.
  text = "aBz\xe4{";
  UpperCase(&text);
  EXPECT_EQ(text, "ABZ\xe4{");
}

}  // namespace
