// The log texts byte for byte: the rest of the suite uses their names, so this is
// where a changed letter shows.
#include "log/log_texts.h"

#include <string>

#include "gtest/gtest.h"
#include "log/console_copy.h"

namespace {

// Compared whole, from the stars of the start line to the two dots that end the ERROR lines. A
// text changed on purpose has to be changed here too, and the version 1.4 in two places: in the
// start line and in StoppedText's row further down.
TEST(LogTextsTest, FixedTextsAreTheDescribedOnes) {
  // The names serve the failure message alone; what is under test is the pair of texts beside
  // each.
  static const struct {
    const char* name;
    // The end-to-end test of the log file also spells out two of these: it looks for " UPS on
    // battery" and for " *** T", the first letters of the start line after 19 characters of date
    // and time. A change to either needs a change there too.
    std::string text;
    // No date, time or line end: those are added when the line is written, as 07/03/2001 09:05:03
    // and a carriage return with a line feed.
    const char* expected;
  } kCases[] = {
      {"started", kLogStarted, "*** Ternox 1.4 Started ***"},
      {"link established", kLogLinkEstablished, "Communication established"},
      {"link lost", kLogLinkLost, "Communication lost"},
      {"on battery", kLogOnBattery, "UPS on battery"},
      {"power restored", kLogPowerRestored, "Normal power restored: UPS on line"},
      {"boost", kLogSmartBoost, "UPS switched to SmartBoost mode"},
      {"battery low", kLogBatteryLow, "Battery low"},
      {"shutdown", kLogSystemShutdown, "System shutdown"},
      {"admin shutdown", kLogAdminShutdown, "Administative System shutdown"},
      {"admin reboot", kLogAdminReboot, "Administative System shutdown + Reboot"},
      {"hard switch-off failed", kLogHardShutdownFailed,
       "ERROR: UPS Hard shutdown failed! Will try to shutdown anyway.."},
      {"switch-off failed", kLogUpsShutdownFailed,
       "ERROR: UPS shutdown failed! Shutdown system anyway.."},
      {"reboot failed", kLogRebootFailed,
       "ERROR: Reboot failed! Will try to shutdown anyway.."},
      {"secondaries gone", kLogAllSecondariesLeft, "All secondaries logged out"},
      {"reloaded defaults", kLogReloadedDefaults,
       "SIGHUP: configuration reloaded: no file, the defaults hold"},
  };
  // EXPECT goes on after a mismatch, so one run lists every text that changed, each with its name.
  for (const auto& c : kCases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// The values cover the places where the wording changes: one or many, zero or not, a name or none,
// an exit code or a signal. A new branch in one of these functions needs a row of its own here;
// nothing else in this test would see it.
TEST(LogTextsTest, TextsWithValues) {
  // How a process ended is told from one number: 137 is 128 + 9 and reads "signal 9", 2 and 3 read
  // as exit codes, and -1 says the end could not be collected. The wait is the second number: 16
  // gives "started again in 16 s", and the network client's 0 gives "at the next poll".
  static const struct {
    // Error numbers are turned into the system's words with the number behind: 2 gives "No such
    // file or directory (error 2)". The rows count on Linux's numbering, in which 98 is an address
    // in use and 11 a resource unavailable for now, and on English messages.
    std::string text;
    // Refused logins are worded by count and name. One reads "Refused login as mon"; 57 read
    // "Refused 57 logins as mon in a minute, the last from" the address. With an empty name, one
    // is "for another name" and 1200 are "for other names". In the same way process 0 in
    // PortInUseText reads "another process", and an empty last part in SystemCommandFailedText
    // ends the line at "!" with no word of a new try.
    const char* expected;
  } kCases[] = {
      {StoppedText("SIGTERM"), "*** Ternox 1.4 Stopped (SIGTERM) ***"},
      {CannotOpenPortText("COM2"), "FATAL ERROR: Cannot open port \"COM2\""},
      {ExecErrorText(2, "echo hi"), "Exec error 2 while executing echo hi"},
      {ExecResultText("exit 3", 3), "Exec exit 3 rc = 3"},
      {ExecResultText("false", -1), "Exec false rc = -1"},
      {ExecTimedOutText("sleep 30", 1), "Exec sleep 30 timed out after 1 s"},
      {ForcedShutdownText("ups@host"), "Forced shutdown (FSD) requested by ups@host"},
      {RefusedControlText(4294967295u), "Refused control request from uid 4294967295"},
      {PortGoneText("/dev/ttyS1", 5),
       "UPS port \"/dev/ttyS1\" gone: Input/output error (error 5)"},
      {PortOpenAgainText("/dev/ttyS1"), "UPS port \"/dev/ttyS1\" open again"},
      {PortInUseText("/dev/ttyS1", 1234), "/dev/ttyS1: in use by process 1234"},
      {PortInUseText("/dev/ttyS1", 0), "/dev/ttyS1: in use by another process"},
      {SystemCommandFailedText("Power-off", "exit 2", CommandEndedText(2),
                               TryAgainText(10)),
       "ERROR: Power-off command \"exit 2\" ended with rc = 2! Will try again in 10 s.."},
      {SystemCommandFailedText("Reboot", "x", CommandNotStartedText(2), ""),
       "ERROR: Reboot command \"x\" could not start: No such file or directory (error "
       "2)!"},
      {ConfigWarningText(true, "line 8: bad"), "WARNING: config line 8: bad"},
      {ConfigWarningText(false, "PORT is bad"), "WARNING: PORT is bad"},
      {ConfigWarningText(false, PasswordReadableText("/etc/T.CFG")),
       "WARNING: NETWORK_PASSWORD is readable by others in /etc/T.CFG"},
      {ReloadRefusedText("1 problem in the file"),
       "SIGHUP: configuration not reloaded, 1 problem in the file; the old settings "
       "stay"},
      {ReloadedText("/etc/T.CFG"), "SIGHUP: configuration reloaded from /etc/T.CFG"},
      {RuntimeDirectoryRefusedText("/run/t", "is writable by others"),
       "Runtime directory \"/run/t\" is writable by others: running unmarked, -check and "
       "requests will not reach this daemon"},
      {ControlSocketFailedText("/run/t", 13),
       "Control socket \"/run/t/control\" cannot be made: Permission denied (error 13): "
       "requests will not reach this daemon"},
      {InstanceMarkerFailedText("/run/t", 13),
       "Instance marker \"/run/t/here\" cannot be made: Permission denied (error 13): "
       "-check and requests will not reach this daemon"},
      {KnownLoginsIgnoredText("/run/t/known-logins", "not as this program writes it"),
       "Known logins file \"/run/t/known-logins\" ignored: not as this program writes "
       "it"},
      {KnownLoginsTooLargeText("/run/t/known-logins", 100),
       "Known logins file \"/run/t/known-logins\" ignored: larger than 100 bytes"},
      {KnownLoginsUnreadableText("/run/t/known-logins", 13),
       "Known logins file \"/run/t/known-logins\" ignored: cannot be read: Permission "
       "denied (error 13)"},
      {KnownLoginsNotWrittenText("/run/t/known-logins", 28),
       "Known logins file \"/run/t/known-logins\" cannot be written: No space left on "
       "device (error 28): a restart forgets the addresses that logged in since"},
      {MemoryNotLockedText(1),
       "WARNING: Memory not locked: Operation not permitted (error 1)"},
      {CoreDumpsNotForbiddenText(22),
       "WARNING: Core dumps not forbidden: Invalid argument (error 22)"},
      {ConsoleBlockedText(3), "Console was blocked: 3 lines dropped"},
      {NetworkServiceFailedText(24),
       "Cannot start the network service: Too many open files (error 24)"},
      {ControlThreadFailedText(11),
       "Cannot start the control thread: Resource temporarily unavailable (error 11)"},
      {NetworkServerEndedText(137, 1), "Network server ended (signal 9); started again in 1 s"},
      {NetworkServerEndedText(2, 4),
       "Network server ended (exit code 2); started again in 4 s"},
      {NetworkServerEndedText(-1, 60),
       "Network server ended (its end could not be collected); started again in 60 s"},
      {NetworkClientEndedText(137, 0),
       "Network client ended (signal 9); started again at the next poll"},
      {NetworkClientEndedText(3, 16), "Network client ended (exit code 3); started again in 16 s"},
      {NetworkClientNotStartedText(11, 30),
       "Cannot start the network client: Resource temporarily unavailable (error 11); "
       "tried again in 30 s"},
      {NetworkClientNotSandboxedText(1),
       "Network client could not give up its privileges and did not connect; started "
       "again in 1 s"},
      {NetworkServerNotStartedText(11, 2),
       "Cannot start the network server: Resource temporarily unavailable (error 11); "
       "tried again in 2 s"},
      {NetworkServerNotSandboxedText(8),
       "Network server could not give up its privileges and did not serve; started "
       "again in 8 s"},
      {CannotListenText("127.0.0.1", 3493, 98),
       "Cannot listen on 127.0.0.1 port 3493: Address already in use (error 98)"},
      {UsersFileUnreadableText("/u", 2),
       "Users file \"/u\" cannot be read: No such file or directory (error 2): no "
       "account can log in"},
      {UsersFileOpenText("/u"),
       "Users file \"/u\" is readable by group or others: its accounts are not used"},
      {UsersFileWritableText("/u"),
       "Users file \"/u\" may be written by group or others: its accounts are not used"},
      {UsersFileOwnerText("/u", 1000),
       "Users file \"/u\" belongs to uid 1000, neither root nor this daemon's user: its "
       "accounts are not used"},
      {UsersFileNotRegularText("/u", "a FIFO"),
       "Users file \"/u\" is not a regular file but a FIFO: its accounts are not used"},
      {UsersFileTooLargeText("/u"),
       "Users file \"/u\" is too large: its accounts are not used"},
      {UsersFileBadLineText("/u", 5), "Users file \"/u\" line 5 cannot be read: skipped"},
      {LoginRefusedText("mon", "ups@h", "ACCESS-DENIED"),
       "Login as mon to ups@h refused: ACCESS-DENIED"},
      {NetworkFsdText("boss", "127.0.0.1"),
       "Network FSD request by boss, from 127.0.0.1 as the server reports it"},
      {RefusedLoginsText("mon", "192.0.2.7", 1),
       "Refused login as mon, from 192.0.2.7 as the server reports it"},
      {RefusedLoginsText("mon", "2001:db8::1", 57),
       "Refused 57 logins as mon in a minute, the last from 2001:db8::1 as the server "
       "reports it"},
      {RefusedLoginsText("", "192.0.2.7", 1),
       "Refused login for another name, from 192.0.2.7 as the server reports it"},
      {RefusedLoginsText("", "192.0.2.7", 1200),
       "Refused 1200 logins for other names in a minute, the last from 192.0.2.7 as the "
       "server reports it"},
      {RefusalLinesUntoldText(3),
       "Refused logins: 3 more lines in the last minute, as the server reports it"},
      {SessionsFullText("mon", "192.0.2.7", 1, 16),
       "Refused login as mon, from 192.0.2.7 as the server reports it: 16 sessions from "
       "there already"},
      {WaitingForSecondariesText(1, 30),
       "Waiting for secondaries to log out: 1 logged in, at most 30 s"},
      {HostsyncRanOutText(2), "HOSTSYNC ran out: 2 secondaries still logged in"},
  };
  // The text itself is the only label a row has, so a mismatch shows what was built next to what
  // was expected. The uid 4294967295 is the largest that 32 bits can hold; it has to come out
  // unsigned, not as -1.
  for (const auto& c : kCases) EXPECT_EQ(c.text, c.expected);
}

// The journal's priority follows from the names: each text that warns or reports a
// failure starts with the part the priority table knows.
TEST(LogTextsTest, JournalPrioritiesOfNamedTexts) {
  // The start of the text matters, and it has to be the very start: "System shutdown" is a
  // warning, while "Administative System shutdown", which has the same words further in, is a
  // notice. The start is not always enough: PortGoneText and PortOpenAgainText both begin with UPS
  // port "/dev/ttyS1", yet one is an error and the other a notice, so the words after the value
  // count as well.
  static const struct {
    // PasswordReadableText is a notice by itself, but a text handed to ConfigWarningText starts
    // with "WARNING: " and ranks as a warning. The row for the unknown status joins its two named
    // halves around a value, here "50".
    std::string text;
    // Not every mishap is an error in the journal. A network server or client that ended, to be
    // started again, is a notice; one that could not be started is an error. A users file that
    // cannot be read is an error, and one whose owner or mode rules it out is a notice.
    int priority;
  } kCases[] = {
      {kLogStarted, kPriorityNotice},
      {kLogLinkEstablished, kPriorityNotice},
      {kLogPowerRestored, kPriorityNotice},
      {kLogAdminShutdown, kPriorityNotice},
      {kLogLinkLost, kPriorityWarning},
      {kLogOnBattery, kPriorityWarning},
      {kLogBatteryLow, kPriorityWarning},
      {kLogSystemShutdown, kPriorityWarning},
      {kLogRebootFailed, kPriorityError},
      {kLogUpsShutdownFailed, kPriorityError},
      {CannotOpenPortText("COM2"), kPriorityError},
      {ExecResultText("exit 3", 3), kPriorityError},
      {ExecTimedOutText("sleep 30", 1), kPriorityError},
      {ConfigWarningText(true, "line 8: bad"), kPriorityWarning},
      {RefusedControlText(1000), kPriorityWarning},
      {RuntimeDirectoryRefusedText("/run/t", "is writable by others"), kPriorityWarning},
      {ControlSocketFailedText("/run/t", 13), kPriorityWarning},
      {InstanceMarkerFailedText("/run/t", 13), kPriorityWarning},
      {KnownLoginsTooLargeText("/run/t/k", 100), kPriorityWarning},
      {KnownLoginsNotWrittenText("/run/t/k", 28), kPriorityWarning},
      {ConsoleBlockedText(3), kPriorityWarning},
      {std::string(kLogUnknownStatusBefore) + "50" + kLogUnknownStatusAfter,
       kPriorityWarning},
      {StoppedText("SIGTERM"), kPriorityNotice},
      {kLogSmartBoost, kPriorityNotice},
      {ForcedShutdownText("ups@host"), kPriorityNotice},
      {kLogAdminReboot, kPriorityNotice},
      {kLogHardShutdownFailed, kPriorityError},
      {SystemCommandFailedText("Power-off", "poweroff", CommandEndedText(2), TryAgainText(5)),
       kPriorityError},
      {ExecErrorText(2, "/etc/ternox/onbattery"), kPriorityError},
      {PortGoneText("/dev/ttyS1", 5), kPriorityError},
      {PortOpenAgainText("/dev/ttyS1"), kPriorityNotice},
      {PortInUseText("/dev/ttyS1", 1234), kPriorityNotice},
      {MemoryNotLockedText(12), kPriorityWarning},
      {CoreDumpsNotForbiddenText(1), kPriorityWarning},
      {ReloadRefusedText("the new port cannot be opened"), kPriorityError},
      {ReloadedText("/etc/ternox.conf"), kPriorityNotice},
      {kLogReloadedDefaults, kPriorityNotice},
      {NetworkServiceFailedText(24), kPriorityError},
      {ControlThreadFailedText(11), kPriorityError},
      {kLogNetworkServiceLate, kPriorityNotice},
      {NetworkServerReplacedText(2), kPriorityNotice},
      {NetworkServerNotAnsweringText(2), kPriorityNotice},
      {SessionsKeptWaitedText(2), kPriorityNotice},
      {kLogNetworkOutOfMemory, kPriorityError},
      {NetworkServerEndedText(137, 1), kPriorityNotice},
      {NetworkServerEndedText(-1, 1), kPriorityNotice},
      {NetworkServerNotStartedText(11, 2), kPriorityError},
      {NetworkServerNotSandboxedText(60), kPriorityNotice},
      {kLogNetworkServerMisbehaved, kPriorityNotice},
      {kLogNetworkServerNotReading, kPriorityNotice},
      {kLogNetworkServerRestartedForTls, kPriorityNotice},
      {NetworkClientEndedText(1, 0), kPriorityNotice},
      {NetworkClientEndedText(1, 8), kPriorityNotice},
      {NetworkClientNotStartedText(11, 2), kPriorityError},
      {NetworkClientNotSandboxedText(0), kPriorityNotice},
      {NetworkClientNotSandboxedText(30), kPriorityNotice},
      {kLogNetworkClientMisbehaved, kPriorityNotice},
      {CannotListenText("127.0.0.1", 3493, 98), kPriorityError},
      {ServingText("ups", "127.0.0.1", 3493), kPriorityNotice},
      {NetworkLoginText("mon", "127.0.0.1"), kPriorityNotice},
      {NetworkLogoutText("mon", "127.0.0.1"), kPriorityNotice},
      {NetworkSessionsUntoldText(12), kPriorityNotice},
      {RefusalLinesUntoldText(3), kPriorityNotice},
      {UsersFileUnreadableText("/etc/ternox.users", 13), kPriorityError},
      {UsersFileOpenText("/etc/ternox.users"), kPriorityNotice},
      {UsersFileWritableText("/etc/ternox.users"), kPriorityNotice},
      {UsersFileOwnerText("/etc/ternox.users", 1000), kPriorityNotice},
      {UsersFileNotRegularText("/etc/ternox.users", "a directory"), kPriorityNotice},
      {UsersFileTooLargeText("/etc/ternox.users"), kPriorityNotice},
      {UsersFileBadLineText("/etc/ternox.users", 3), kPriorityError},
      {LoginRefusedText("mon", "ups@host", "ACCESS-DENIED"), kPriorityNotice},
      {RefusedLoginsText("mon", "192.0.2.7", 1), kPriorityNotice},
      {RefusedLoginsText("", "192.0.2.7", 57), kPriorityNotice},
      {SessionsFullText("mon", "192.0.2.7", 1, 16), kPriorityNotice},
      {NetworkLinesDroppedText(4), kPriorityNotice},
      {NetworkFsdText("boss", "127.0.0.1"), kPriorityNotice},
      {TlsCertificateText("/etc/ternox/cert.pem", "SHA256:AB:CD"), kPriorityNotice},
      {TlsPairMadeText("/etc/ternox/key.pem", "/etc/ternox/cert.pem"), kPriorityNotice},
      {TlsNotOfferedText("cannot make a TLS key and certificate: no room"), kPriorityError},
      {CertificateRefusedText("ups@host", "not NETWORK_FINGERPRINT", "SHA256:AB"),
       kPriorityNotice},
      {TlsFailedText("ups@host", "the server closed the connection"), kPriorityError},
      {TlsVerifiedText("ups@host", "NETWORK_FINGERPRINT", "SHA256:AB"), kPriorityNotice},
      {TlsNotVerifiedText("ups@host", "SHA256:AB"), kPriorityNotice},
      {TlsRequiredByServerText("mon", "ups@host"), kPriorityNotice},
      {StartTlsRefusedText("ups@host", "FEATURE-NOT-CONFIGURED"), kPriorityNotice},
      {SessionEndedText("ups@host", "ACCESS-DENIED"), kPriorityNotice},
      {WaitingForSecondariesText(1, 30), kPriorityNotice},
      {kLogAllSecondariesLeft, kPriorityNotice},
      {HostsyncRanOutText(2), kPriorityNotice},
      {ErrorInWordsText(5), kPriorityError},
      {ConfigWarningText(false, "NETWORK_TLS: unknown value"), kPriorityWarning},
      {PasswordReadableText("/etc/ternox.conf"), kPriorityNotice},
  };
  // Two questions for each row. LogPriority gives a priority for any line and falls back to a
  // notice; DefinedTextPriority answers only for a text its table knows and is empty otherwise.
  // The first alone would pass a notice row whose text is missing from the table, since the
  // fallback is a notice too. An empty optional is unequal to every priority, so the second
  // catches it.
  for (const auto& c : kCases) {
    EXPECT_EQ(LogPriority(c.text), c.priority) << c.text;
    // Each text is in the table, none left to the default.
    EXPECT_EQ(DefinedTextPriority(c.text), c.priority) << c.text;
  }
}

// The priority belongs to the text, not to its words: values that speak of a
// failure change nothing, and a line that is no defined text is a notice.
TEST(LogTextsTest, JournalPriorityIsNotGuessedFromWords) {
  // Values and free lines full of alarming words. An account named error from fail.example and a
  // port named /dev/cannot stay notices, because the defined text around them is one.
  // TlsNotOfferedText stays an error with a file's path and error as its reason. The last two are
  // no defined text at all, a sentence with "cannot", "fail" and "error" in it and an empty line,
  // and get the notice.
  static const struct {
    std::string text;
    int priority;
  } kCases[] = {
      {NetworkLoginText("error", "fail.example"), kPriorityNotice},
      {PortOpenAgainText("/dev/cannot"), kPriorityNotice},
      {TlsNotOfferedText("/etc/ternox/cert.pem: No such file or directory"), kPriorityError},
      {"The UPS cannot fail: no error", kPriorityNotice},
      {"", kPriorityNotice},
  };
  // LogPriority takes any line, the empty one included, so a caller need not check first whether
  // the text is a defined one.
  for (const auto& c : kCases) EXPECT_EQ(LogPriority(c.text), c.priority) << c.text;
  // Shows that the notice above came from the fallback and not from an entry that happened to
  // match the sentence.
  EXPECT_FALSE(DefinedTextPriority("The UPS cannot fail: no error").has_value());
}

}  // namespace
