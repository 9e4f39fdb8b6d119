// `ternox -t` through the real binary, and the warnings the daemon logs at start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/daemon_fixture.h"
#include "tests/fake_ups_server.h"
#include "tests/test_support.h"

namespace {

// Runs the real program with -t on a configuration in a directory of its own and reads what it
// prints. A test writes the file with Configure, sets file modes where they matter, calls RunCheck
// for the exit status and output, and takes the problem texts out with Problems. The expected
// texts hold line numbers, so they depend on how many lines Configure puts first.
class ConfigCheckTest : public testing::Test {
 protected:
  // The runtime directory is named but not made, so a test can tell whether the program made it.
  // ETC and COMSPEC are taken out so that their values in the environment of the test run cannot
  // change the result.
  ChildOptions Options() {
    ChildOptions options;
    options.environment["TERNOX_RUNTIME_DIR"] = dir_.File("run");
    options.unset.push_back("ETC");
    options.unset.push_back("COMSPEC");
    return options;
  }
  // A configuration whose every line is sound, then `extra`.
  void Configure(const std::string& extra) {
    WriteWholeFile(Config(), "PORT = " + ups_.device() + "\nLOG_NAME = " +
                                 dir_.File("TERNOX.LOG") + "\n" + extra);
  }
  // The tests expect 0 when no problem is found and 1 when there is at least one.
  int RunCheck(std::string* output, const ChildOptions& options) {
    return RunToEnd({TernoxBinary(), "-t", Config()}, output, options);
  }
  int RunCheck(std::string* output) { return RunCheck(output, Options()); }
  // The texts of the "Problem: " lines in the order printed, without that prefix and without the
  // line end. Tests compare the whole list, so an unexpected extra problem fails them too.
  std::vector<std::string> Problems(const std::string& output) {
    std::vector<std::string> problems;
    size_t at = 0;
    while ((at = output.find("Problem: ", at)) != std::string::npos) {
      size_t end = output.find("\r\n", at);
      problems.push_back(output.substr(at + 9, end - at - 9));
      // Going on from the line end keeps a second "Problem: " within the same line from being
      // counted. If the line end is missing, `end` is npos: the rest of the output is taken and
      // the next search finds nothing.
      at = end;
    }
    return problems;
  }
  std::string Config() { return dir_.File("ternox.cfg"); }
  // A LISTEN address -t finds free: the default port may be held by another test.
  std::string FreeAddress() { return "127.0.0.1:" + std::to_string(FreeLocalPort()); }

  // Declared before the simulated UPS, so it is constructed first and destroyed last.
  ScopedTempDir dir_;
  SimulatedUps ups_;
};

TEST_F(ConfigCheckTest, SoundConfigurationShowsEverySettingAndItsSource) {
  Configure(
      "SHUTDOWN_DELAY = $3C\nEXEC_DOWN = echo down >> /dev/null\n"
      "NETWORK_PASSWORD = s3cret-word\nQUIET = Enable\n");
  ASSERT_EQ(chmod(Config().c_str(), 0600), 0);  // the password is kept private
  // No USERS_FILE is set, so the file is found by its name beside the configuration. Its first
  // line is a comment and is not counted, which leaves 2 accounts. The mode of 0600 matters, as
  // accounts readable by others are not used.
  WriteWholeFile(dir_.File("TERNOX.USERS"), "# two\nmon pw1 secondary\nadmin pw2 primary\n");
  ASSERT_EQ(chmod(dir_.File("TERNOX.USERS").c_str(), 0600), 0);
  std::string output;
  EXPECT_EQ(RunCheck(&output), 0) << output;
  std::string file = Config();
  // Each line is looked for by itself, so neither their order nor further lines between them are
  // checked. Values from the file are followed by its path and line number, the others by
  // "(default)".
  for (const std::string& line : std::vector<std::string>{
           // The search stopped at the file given, which was found.
           "Looked for the configuration in: " + file + "\r\n",
           "Configuration file: " + file + "\r\n",
           "   PORT = " + ups_.device() + "   (" + file + ":1)\r\n",
           "   SHUTDOWN_DELAY = 60   (" + file + ":3)\r\n",
           "   EXEC_DOWN = echo down >> /dev/null   (" + file + ":4)\r\n",
           "   QUIET = on   (" + file + ":6)\r\n", "   POPUP_MSG = on   (default)\r\n",
           "   HOOK_TIMEOUT = 60   (default)\r\n", "   LISTEN = (empty)   (default)\r\n",
           "   UPS_NAME = ups   (default)\r\n", 
           "   USERS_FILE = " + dir_.File("TERNOX.USERS") +
               " (beside the configuration file), 2 accounts   (default)\r\n",
           "   HOSTSYNC = 15   (default)\r\n", "   MAX_CONNECTIONS = 4096   (default)\r\n",
           "   ANONYMOUS_READ = on   (default)\r\n",
           "   NETWORK_USER = (empty)   (default)\r\n",
           "   NETWORK_PASSWORD = (set)   (" + file + ":5)\r\n",
           "No problems found.\r\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
  }
  // The password must appear nowhere in the output; its setting is shown as "(set)".
  EXPECT_EQ(output.find("s3cret"), std::string::npos);
  // Nothing was started: no log, no runtime directory.
  EXPECT_FALSE(FileExists(dir_.File("TERNOX.LOG")));
  EXPECT_FALSE(FileExists(dir_.File("run")));
}

// A file given but missing: the search went on to the places after it.
TEST_F(ConfigCheckTest, SearchGoesOnPastAMissingFileAndSaysWhere) {
  std::string output;
  std::string missing = dir_.File("missing.cfg");
  (void)RunToEnd({TernoxBinary(), "-t", missing}, &output, Options());
  // The directory part is kept with its slash: "/b/ternox" gives "/b/" and so "/b/TERNOX.CFG".
  // Without a slash, npos + 1 is 0 and the bare file name remains.
  std::string program = TernoxBinary();
  // A build run from the source tree has no installed places.
  std::string beside = program.substr(0, program.rfind('/') + 1) + "TERNOX.CFG";
  // The line end is part of the expected text, so the place beside the program must be the last
  // one listed.
  EXPECT_NE(output.find("Looked for the configuration in: " + missing + ", " + beside + "\r\n"),
            std::string::npos)
      << output;
}

// The users file -t names is the one the daemon reads, with what it holds.
TEST_F(ConfigCheckTest, UsersFileIsNamedWithItsAccounts) {
  // A name other than the default, so finding it shows that USERS_FILE is followed.
  std::string users = dir_.File("accounts");
  static const struct {
    const char* contents;  // null: no file
    mode_t mode;
    // What follows the path in the output. An empty but private file counts as "0 accounts", while
    // one that is missing or readable by others gives "no account" and a reason.
    const char* shown;
  } kCases[] = {
      {"mon pw secondary\n", 0600, ", 1 account   ("},
      {"", 0600, ", 0 accounts   ("},
      {"mon pw secondary\n", 0644, ", no account: "},
      {nullptr, 0, ", no account: "},
  };
  for (const auto& c : kCases) {
    // Clears away the file of the case before: the last case needs it to be gone.
    unlink(users.c_str());
    if (c.contents != nullptr) {
      WriteWholeFile(users, c.contents);
      ASSERT_EQ(chmod(users.c_str(), c.mode), 0);
    }
    Configure("USERS_FILE = " + users + "\n");
    std::string output;
    (void)RunCheck(&output);
    EXPECT_NE(output.find("   USERS_FILE = " + users + c.shown), std::string::npos)
        << (c.contents ? c.contents : "(no file)") << output;
  }
}

// A delay that runs out before the next poll is told, whatever its sign.
TEST_F(ConfigCheckTest, DelayShorterThanAPollCycleIsNoted) {
  // The border lies between 1 and 2 seconds: a delay of -5, 0 or 1 is noted, 2 is not.
  for (const char* delay : {"-5", "0", "1", "2"}) {
    Configure(std::string("SHUTDOWN_DELAY = ") + delay + "\n");
    std::string output;
    // The text is a note and no problem, so the exit status stays 0 for all four delays.
    EXPECT_EQ(RunCheck(&output), 0) << output;
    bool noted = output.find("is shorter than a poll cycle: the system shuts down at the "
                             "first poll on battery") != std::string::npos;
    // `delay` is a pointer, and making it a string compares the characters instead of the
    // addresses.
    EXPECT_EQ(noted, std::string(delay) != "2") << delay << output;
  }
}

TEST_F(ConfigCheckTest, EveryKindOfProblemWithItsLine) {
  // Each case is sound but for its one line. Numbers are taken whole or not at all: "3s" is not
  // read as 3 but replaced by the default of 300. The connection limits 15 and 65537 lie just
  // outside the range of 16 to 65536. Where more text stands between a key and its "=", the
  // message leaves that text out, since it may be a mistyped password.
  static const struct {
    const char* line;  // the configuration's third line
    // The full text as Problems returns it, so a change of wording in the program has to be made
    // here too.
    const char* problem;
  } kCases[] = {
      {"SHUTDOWN_DELAY = 3s",
       "line 3: SHUTDOWN_DELAY = 3s is no number of seconds: 300 is used"},
      {"HOSTSYNC =", "line 3: HOSTSYNC = (empty) is no number of seconds: 15 is used"},
      {"HOOK_TIMEOUT = -5",
       "line 3: HOOK_TIMEOUT = -5 is no number of seconds: 60 is used"},
      {"MAX_CONNECTIONS = 15",
       "line 3: MAX_CONNECTIONS = 15 is no number of connections from 16 to 65536: 4096 "
       "is used"},
      {"MAX_CONNECTIONS = 65537",
       "line 3: MAX_CONNECTIONS = 65537 is no number of connections from 16 to 65536: "
       "4096 is used"},
      {"MAX_CONNECTIONS = many",
       "line 3: MAX_CONNECTIONS = many is no number of connections from 16 to 65536: "
       "4096 is used"},
      {"HARD_SHUTDOWN = yes",
       "line 3: HARD_SHUTDOWN = yes is no switch word (on, off, enable, disable, 1, 0): "
       "off is used"},
      {"POPUP_MSG = nein",
       "line 3: POPUP_MSG = nein is no switch word (on, off, enable, "
       "disable, 1, 0): on is used"},
      {"EXEC_DOWN = sync;echo off",
       "line 3: EXEC_DOWN is cut at \";\": only \"sync\" runs (\"#\" and \";\" always "
       "start a comment; put the command in a script)"},
      {"EXEC_POWER = echo \"power #1 back\"",
       "line 3: EXEC_POWER is cut at \"#\": only \"echo \"power\" runs (\"#\" and \";\" "
       "always start a comment; put the command in a script)"},
      {"EXEC_NOPOWER = no-such-program-here --now",
       "line 3: EXEC_NOPOWER: the program \"no-such-program-here\" is not found (or may "
       "not be run): the hook will fail"},
      {"SHUTDOWN DELAY", "line 3: no \"=\" or \":\" on this line: it is ignored"},
      {"SHUTDOWN_DELAYS = 5",
       "line 3: the key SHUTDOWN_DELAY is followed by more text before its \"=\" or "
       "\":\" (not shown): the line is ignored"},
      {"SHUTDOWN-DELAY = 5", "line 3: unknown key \"SHUTDOWN-DELAY\": ignored"},
      {"NETWORK PASSWORD: Tr0ub4dor=3",
       "line 3: unknown key \"NETWORK\" followed by more text (not shown): ignored"},
      {"NETWORK_PASSWORD: Tr0ub4dor=3",
       "line 3: the key NETWORK_PASSWORD is followed by more text before its \"=\" or "
       "\":\" (not shown): the line is ignored"},
      {"NETWORK_PASSWORDTr0ub4dor=3",
       "line 3: the key NETWORK_PASSWORD is followed by more text before its \"=\" or "
       "\":\" (not shown): the line is ignored"},
  };
  for (const auto& c : kCases) {
    Configure(std::string(c.line) + "\n");
    std::string output;
    EXPECT_EQ(RunCheck(&output), 1) << c.line;
    // Compared as a list of one: the bad line must not cause a second problem elsewhere.
    EXPECT_EQ(Problems(output), std::vector<std::string>{c.problem}) << output;
    EXPECT_NE(output.find("1 problem found.\r\n"), std::string::npos);
    // Searched without its first two letters and in both cases, so a piece of the password or a
    // copy turned into capitals is found as well.
    for (const char* secret : {"0ub4dor", "0UB4DOR"})
      EXPECT_EQ(output.find(secret), std::string::npos) << output;
  }
  // Sound lines near those: 0 is a number (no time limit, no waiting for
  // secondaries).
  static const struct {
    const char* line;
    // The blanks and the bracket after the value are part of the search, so "= 16" cannot match a
    // longer number that begins with 16.
    const char* shown;
  } kSound[] = {
      {"HOOK_TIMEOUT = 0", "   HOOK_TIMEOUT = 0   ("},
      {"HOSTSYNC = 0", "   HOSTSYNC = 0   ("},
      {"MAX_CONNECTIONS = 16", "   MAX_CONNECTIONS = 16   ("},
      {"MAX_CONNECTIONS = 65536", "   MAX_CONNECTIONS = 65536   ("},
  };
  for (const auto& c : kSound) {
    Configure(std::string(c.line) + "\n");
    std::string output;
    // Both ends of the connection range, 16 and 65536, are valid themselves.
    EXPECT_EQ(RunCheck(&output), 0) << c.line << "\n" << output;
    EXPECT_NE(output.find(c.shown), std::string::npos) << output;
  }
}

// What the daemon would refuse, warn about or serve unusably on the same file.
TEST_F(ConfigCheckTest, WhatTheDaemonMeetsIsAProblem) {
  std::string users = dir_.File("TERNOX.USERS");  // beside the configuration
  // One sound account, so that a case with LISTEN has a users file to judge; each case then sets
  // the file's mode.
  WriteWholeFile(users, "watcher s3cret-word secondary\n");
  // Shared endings for the cases below, beginning with a blank because they follow the word "is".
  const std::string kNoAddress =
      " no numeric address to listen on (ADDRESS or ADDRESS:PORT, a port of 1 to 65535, "
      "an IPv6 address in brackets)";
  const std::string kNoServedUps =
      " is no served UPS (NAME@HOST or NAME@HOST:PORT, a port of 1 to 65535, an IPv6 "
      "address in brackets)";
  static const struct {
    std::string line;  // the configuration's third line
    // 0600 is the harmless mode in both columns. A users file of 0644 is tried with LISTEN, and a
    // configuration of 0644 with a password in it, because a readable file is a problem where it
    // gives something away.
    mode_t config_mode, users_mode;
    std::string problem;
  } kCases[] = {
      {"PORT = ups@127.0.0.1/x", 0600, 0600,
       "line 3: PORT = ups@127.0.0.1/x" + kNoServedUps},
      {"PORT = ups@127.0.0.1:99999", 0600, 0600,
       "line 3: PORT = ups@127.0.0.1:99999" + kNoServedUps},
      {"LISTEN = 127.0.0.1:99999", 0600, 0600,
       "line 3: LISTEN: \"127.0.0.1:99999\" is" + kNoAddress},
      {"LISTEN = localhost", 0600, 0600, "line 3: LISTEN: \"localhost\" is" + kNoAddress},
      {"LISTEN = ::1, 127.0.0.1", 0600, 0600, "line 3: LISTEN: \"::1\" is" + kNoAddress},
      {"UPS_NAME = my ups", 0600, 0600,
       "line 3: UPS_NAME = my ups is no name a client can ask for (no blank, quote, "
       "backslash or \"@\")"},
      {"LISTEN = " + FreeAddress(), 0600, 0644,
       "Users file \"" + users +
           "\" is readable by group or others: its accounts are not used"},
      {"NETWORK_PASSWORD = s3cret-word", 0644, 0600,
       "NETWORK_PASSWORD is readable by others in " + Config()},
      {"EXEC_NOPOWER = echo power # gone", 0600, 0600,
       "line 3: EXEC_NOPOWER is cut at \"#\": only \"echo power\" runs (\"#\" and \";\" "
       "always start a comment; put the command in a script)"},
  };
  for (const auto& c : kCases) {
    Configure(c.line + "\n");
    // Both modes are set in every round, after the file is written, so that none is left over from
    // the case before.
    ASSERT_EQ(chmod(Config().c_str(), c.config_mode), 0);
    ASSERT_EQ(chmod(users.c_str(), c.users_mode), 0);
    std::string output;
    EXPECT_EQ(RunCheck(&output), 1) << c.line;
    EXPECT_EQ(Problems(output), std::vector<std::string>{c.problem}) << output;
  }
  // Served on sound addresses, with a private users file.
  Configure("LISTEN = " + FreeAddress() + " [::1]:" + std::to_string(FreeLocalPort()) +
            "\nUPS_NAME = rack-ups\n");
  ASSERT_EQ(chmod(users.c_str(), 0600), 0);
  std::string output;
  // Two addresses parted by a blank, one of them IPv6 in brackets with its port, and a name with a
  // hyphen are all accepted.
  EXPECT_EQ(RunCheck(&output), 0) << output;
}

// TLS as the daemon will meet it, on a server and on a secondary.
TEST_F(ConfigCheckTest, TlsThatCannotWorkIsAProblem) {
  // A private users file keeps the accounts from adding a problem of their own to the cases with
  // LISTEN.
  WriteWholeFile(dir_.File("TERNOX.USERS"), "watcher s3cret-word secondary\n");
  ASSERT_EQ(chmod(dir_.File("TERNOX.USERS").c_str(), 0600), 0);
  // A path at which nothing is ever made, so each use of it ends in "No such file or directory".
  const std::string missing = dir_.File("missing.pem");
  struct Case {
    std::string lines;  // from the configuration's third line on
    std::vector<std::string> problems;
  };
  const Case kCases[] = {
      {"LISTEN = " + FreeAddress() + "\nTLS = requierd",
       {"line 4: TLS = requierd is no TLS mode (off, on, required): required is used"}},
      {"LISTEN = " + FreeAddress() + "\nTLS = on\nTLS_CERTIFICATE = " + missing,
       {"line 5: TLS_CERTIFICATE is set without TLS_KEY: TLS is not offered"}},
      {"LISTEN = " + FreeAddress() + "\nTLS = required\nTLS_CERTIFICATE = " + missing +
           "\nTLS_KEY = " + missing,
       {"line 4: " + missing + ": No such file or directory: TLS is not offered"}},
      {"PORT = ups@127.0.0.1\nNETWORK_TLS = required",
       {"line 4: NETWORK_TLS = required needs NETWORK_FINGERPRINT or NETWORK_CA to know "
        "the server by: every poll fails"}},
      {"PORT = ups@127.0.0.1\nNETWORK_TLS = required\nNETWORK_FINGERPRINT = SHA256:12:34",
       {"line 5: NETWORK_FINGERPRINT = SHA256:12:34 is no fingerprint (SHA256: and 32 "
        "bytes in hex, pairs may be separated by \":\")"}},
      {"PORT = ups@127.0.0.1\nNETWORK_TLS = required\nNETWORK_CA = " + missing,
       {"line 5: NETWORK_CA " + missing + ": No such file or directory: every poll fails"}},
      // A pin or authorities with TLS only when offered: a server without TLS would
      // be used unjudged.
      {"PORT = ups@127.0.0.1\nNETWORK_TLS = on\nNETWORK_FINGERPRINT = SHA256:" +
           std::string(64, 'A'),
       {"line 4: NETWORK_TLS = on with NETWORK_FINGERPRINT: a server that does not offer "
        "TLS would be used unjudged, and the password sent in the clear; use NETWORK_TLS "
        "= required"}},
      {"PORT = ups@127.0.0.1\nNETWORK_TLS = On\nNETWORK_CA = " + missing,
       {"line 4: NETWORK_TLS = on with NETWORK_CA: a server that does not offer TLS would "
        "be used unjudged, and the password sent in the clear; use NETWORK_TLS = required",
        "line 5: NETWORK_CA " + missing + ": No such file or directory: every poll fails"}},
  };
  for (const auto& c : kCases) {
    Configure(c.lines + "\n");
    std::string output;
    EXPECT_EQ(RunCheck(&output), 1) << c.lines;
    // The whole list must match, so a case with one fault may not bring up others that merely
    // follow from it.
    EXPECT_EQ(Problems(output), c.problems) << output;
  }
  // TLS on with nothing made yet: -t makes nothing, and says what the daemon will.
  Configure("LISTEN = " + FreeAddress() + "\nTLS = required\n");
  std::string output;
  // With neither a certificate nor a key named, their absence is no problem, unlike naming one
  // without the other or naming files that are missing.
  EXPECT_EQ(RunCheck(&output), 0) << output;
  EXPECT_NE(output.find("TLS certificate: " + dir_.File("TERNOX.CRT") +
                        ", made with its key " + dir_.File("TERNOX.KEY") +
                        " at the daemon's start\r\n"),
            std::string::npos)
      << output;
  EXPECT_FALSE(FileExists(dir_.File("TERNOX.KEY")));
}

TEST_F(ConfigCheckTest, ByteOrderMarkAndLoaderMessages) {
  // Written directly, since the three bytes must be the very first of the file. The escape "\xBF"
  // ends before the "P" because that is no hexadecimal digit.
  WriteWholeFile(Config(), "\xEF\xBB\xBFPORT = " + ups_.device() + "\n");
  std::string output;
  EXPECT_EQ(RunCheck(&output), 1);
  // The loader's own messages come first, as the daemon writes them.
  EXPECT_EQ(output.substr(0, output.find("\r\n") + 2),
            " <!!!> Config error in line 1\r\n");
  std::vector<std::string> problems = Problems(output);
  // Further problems may follow, because the hidden key leaves PORT unset; just the first text is
  // fixed. The size is asserted because the next line reads element 0.
  ASSERT_GE(problems.size(), 1u) << output;
  EXPECT_EQ(problems[0],
            "line 1: the file begins with a byte-order mark, which hides the first key: "
            "save it without one");
}

TEST_F(ConfigCheckTest, PortLogAndRuntimeDirectoryOnTheMachine) {
  // A regular file that serves twice: as a port that is no terminal and as a runtime directory
  // that is no directory.
  WriteWholeFile(dir_.File("plain"), "");
  mkdir(dir_.File("open").c_str(), 0777);
  // mkdir applies the umask, so with 022 the directory would be 0755 and not writable by others.
  // chmod sets the mode exactly, here and for "group" below.
  chmod(dir_.File("open").c_str(), 0777);
  // Write permission for the group alone is already enough to distrust a runtime directory.
  mkdir(dir_.File("group").c_str(), 0770);
  chmod(dir_.File("group").c_str(), 0770);
  static const struct {
    // An empty field stands for the sound value, so each case changes a single thing. As a log
    // path "open" fails for being a directory, as a runtime directory for its mode.
    std::string port, log, runtime;
    std::string problem;
  } kCases[] = {
      {dir_.File("no-port"), "", "",
       "line 1: PORT " + dir_.File("no-port") + ": No such file or directory"},
      {dir_.File("plain"), "", "",
       "line 1: PORT " + dir_.File("plain") + " is not a terminal (no serial device)"},
      {"", dir_.File("no-dir/TERNOX.LOG"), "",
       "line 2: LOG_NAME " + dir_.File("no-dir/TERNOX.LOG") + ": the directory " +
           dir_.File("no-dir") + ": No such file or directory: no log is written"},
      {"", dir_.File("open"), "",
       "line 2: LOG_NAME " + dir_.File("open") +
           ": not a regular file but a directory: no log is written"},
      {"", "", dir_.File("plain"),
       "the runtime directory " + dir_.File("plain") +
           " is no directory: -check and requests will not reach the daemon"},
      {"", "", dir_.File("open"),
       "the runtime directory " + dir_.File("open") +
           " may be written by others and is not trusted: -check and requests will not "
           "reach the daemon"},
      {"", "", dir_.File("group"),
       "the runtime directory " + dir_.File("group") +
           " may be written by others and is not trusted: -check and requests will not "
           "reach the daemon"},
      {"", "", dir_.File("no-dir/run"),
       "the runtime directory " + dir_.File("no-dir/run") + " cannot be made (" +
           dir_.File("no-dir") +
           ": No such file or directory): -check and requests will not reach the daemon"},
  };
  for (const auto& c : kCases) {
    WriteWholeFile(
        Config(),
        "PORT = " + (c.port.empty() ? ups_.device() : c.port) +
            "\nLOG_NAME = " + (c.log.empty() ? dir_.File("TERNOX.LOG") : c.log) + "\n");
    // Fresh options for each case, so a replaced runtime directory does not carry over to the
    // next. The default one does not exist either but can be made, unlike "no-dir/run", whose
    // parent is missing.
    ChildOptions options = Options();
    if (!c.runtime.empty()) options.environment["TERNOX_RUNTIME_DIR"] = c.runtime;
    std::string output;
    EXPECT_EQ(RunCheck(&output, options), 1) << c.problem;
    EXPECT_EQ(Problems(output), std::vector<std::string>{c.problem}) << output;
  }
  // A UPS served over the network has no device here.
  WriteWholeFile(Config(), "PORT = ups@127.0.0.1:3493\nLOG_NAME = " +
                               dir_.File("TERNOX.LOG") + "\n");
  std::string output;
  EXPECT_EQ(RunCheck(&output), 0) << output;
}

TEST_F(ConfigCheckTest, DeviceAndLogThatThisUserMayNotUse) {
  // Switching to another user takes root's rights, so any other user skips the test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to check as another user";
  if (!FileExists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
  // The pseudo terminal belongs to root (0620); nobody may not open it, nor write
  // in a directory of root's.
  chmod(dir_.path().c_str(), 0755);
  // Mode 0755 lets the other user enter the directory but not write in it, so the problem is about
  // writing and not about a missing path.
  mkdir(dir_.File("logs").c_str(), 0755);
  WriteWholeFile(Config(), "PORT = " + ups_.device() +
                               "\nLOG_NAME = " + dir_.File("logs/TERNOX.LOG") + "\n");
  // The other user has to be able to read the configuration; it holds no password, so the open
  // mode brings no problem of its own.
  chmod(Config().c_str(), 0644);
  std::string output;
  // Takes on user and group 65534, the customary numbers of nobody. Clearing the supplementary
  // groups matters because one kept from root could still open the device.
  EXPECT_EQ(RunToEnd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                      "--clear-groups", TernoxBinary(), "-t", Config()},
                     &output, Options()),
            1);
  std::vector<std::string> problems = Problems(output);
  // Asserted, since the lines below read elements 0 to 2. Port, log and runtime directory are
  // reported in this order.
  ASSERT_EQ(problems.size(), 3u) << output;
  EXPECT_EQ(problems[0], "line 1: PORT " + ups_.device() +
                             ": Permission denied for this user (a member of the "
                             "device's group, usually dialout, may open it)");
  EXPECT_EQ(problems[1], "line 2: LOG_NAME " + dir_.File("logs/TERNOX.LOG") +
                             ": the directory " + dir_.File("logs") +
                             " is not writable: Permission denied: no log is written");
  // The directory "run" does not exist yet, and its parent belongs to root, so the text names the
  // parent as the reason.
  EXPECT_EQ(problems[2], "the runtime directory " + dir_.File("run") +
                             " cannot be made (" + dir_.path() +
                             ": Permission denied): -check and requests will not reach "
                             "the daemon");
}

TEST_F(ConfigCheckTest, NamedFileThatCannotBeOpened) {
  std::string output;
  // A named file that is missing makes the check fail even though the defaults are used in its
  // place.
  EXPECT_EQ(
      RunToEnd({TernoxBinary(), "-t", dir_.File("missing.cfg")}, &output, Options()), 1);
  // Takes all that stands before the line on the search, so the loader's two messages must be
  // there and nothing else.
  EXPECT_EQ(output.substr(0, output.find("Looked")),
            "Cannot open config file " + dir_.File("missing.cfg") +
                "\r\nConfig file not found. Using default settings.\r\n");
  EXPECT_NE(output.find("Configuration file: none, the defaults hold\r\n"),
            std::string::npos);
  // Looked for in the whole output instead of comparing the list, because the default settings may
  // bring further problems on the machine at hand.
  EXPECT_NE(output.find("Problem: the file named on the command line, " +
                        dir_.File("missing.cfg") +
                        ", cannot be opened: No such file or directory\r\n"),
            std::string::npos)
      << output;
}

TEST_F(DaemonTest, StartLogsConfigurationProblemsAsWarnings) {
  Configure("SHUTDOWN_DELAY = 3s\nQUIET = yes\nNETWORK_PASSWORD: Tr0ub4dor=3\n");
  ASSERT_EQ(chmod(Config().c_str(), 0600), 0);
  StartDaemon();
  // The log is compared as a whole next, so the test first waits for the line expected to be its
  // last.
  ASSERT_TRUE(WaitForLog(kLogLinkEstablished));
  // The same texts as -t gives, with "WARNING: config " before them. They must stand between the
  // start and the link, in the order of the file, with nothing else in between.
  EXPECT_EQ(LogTexts(),
            (std::vector<std::string>{
                kLogStarted,
                "WARNING: config line 8: SHUTDOWN_DELAY = 3s is no number of seconds: "
                "300 is used",
                "WARNING: config line 9: QUIET = yes is no switch word (on, off, enable, "
                "disable, 1, 0): off is used",
                "WARNING: config line 10: the key NETWORK_PASSWORD is followed by more "
                "text before its \"=\" or \":\" (not shown): the line is ignored",
                kLogLinkEstablished}));
  // Nothing of the mistyped secret, in any case, on the console either.
  for (const std::string& file : {Log(), Console()}) {
    std::string text = ReadWholeFile(file);
    // Turning the whole text into capitals lets one search cover every spelling: "Tr0ub4dor"
    // becomes "TR0UB4DOR". The cast to unsigned char is needed because toupper is undefined for
    // negative values other than EOF.
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(text.find("TR0UB4DOR"), std::string::npos) << file;
  }
}

}  // namespace

// A LISTEN address the server cannot listen on is a problem, as the daemon will find
// it: an address this machine does not have, a port another program holds.
TEST_F(ConfigCheckTest, ListenAddressesTheServerCannotHaveAreProblems) {
  // A sound, private users file leaves the address as the one possible problem of each case.
  WriteWholeFile(dir_.File("TERNOX.USERS"), "watcher s3cret-word secondary\n");
  ASSERT_EQ(chmod(dir_.File("TERNOX.USERS").c_str(), 0600), 0);
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  // Reads back the port the kernel chose, which is then the one known to be taken.
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int held = ntohs(address.sin_port);
  // A port free on the loopback, so the first case fails for its address and not for a port in
  // use.
  int free_port = FreeLocalPort();
  const struct {
    std::string listen;
    std::string problem;
  } kCases[] = {
      {"192.0.2.1:" + std::to_string(free_port),
       "line 3: " + CannotListenText("192.0.2.1", free_port, EADDRNOTAVAIL)},
      {"127.0.0.1:" + std::to_string(held),
       "line 3: " + CannotListenText("127.0.0.1", held, EADDRINUSE)},
  };
  for (const auto& c : kCases) {
    // The bad address comes second, after one that works, so the check must go through the whole
    // list and report just the one that fails.
    Configure("LISTEN = " + FreeAddress() + " " + c.listen + "\n");
    std::string output;
    EXPECT_EQ(RunCheck(&output), 1) << c.listen;
    EXPECT_EQ(Problems(output), std::vector<std::string>{c.problem}) << output;
  }
  // Kept open until the loop is over: closed earlier, the port would be free and the second case
  // would find no problem.
  close(holder);
}
