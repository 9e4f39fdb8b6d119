// The log texts that carry values, each built in one place.
#include "log/log_texts.h"

#include "platform/platform.h"

namespace {

// A view cannot be joined to a std::string with + here, so it is copied into a string of its own
// first.
std::string Text(std::string_view part) { return std::string(part); }

// The quotes are also part of rows in kTextPriorities, such as the one that starts with UPS port
// and an opening quote. Change them here and those rows no longer fit.
std::string Quoted(std::string_view value) { return "\"" + Text(value) + "\""; }

}  // namespace

// For error 13 the text ends in " (error 13)". Alone, with no other fixed part around it, such a
// text is found by the last row of kTextPriorities and ranks as an error.
std::string ErrorInWordsText(int error) {
  return DescribeError(error) + " (error " + std::to_string(error) + ")";
}

// TERNOX_VERSION has to be a string literal, since it is joined to its neighbours just by standing
// next to them. The row for this text looks for "*** Ternox " and then " Stopped (", so the
// version in between may change freely.
std::string StoppedText(std::string_view signal_name) {
  return "*** Ternox " TERNOX_VERSION " Stopped (" + Text(signal_name) + ") ***";
}

std::string ForcedShutdownText(std::string_view port) {
  return kLogForcedShutdownPrefix + Text(port);
}

std::string RefusedControlText(uint32_t uid) {
  return kLogRefusedControlPrefix + std::to_string(uid);
}

// The prefix is a C string (kTextPriorities stores it as a const char*), and two C strings cannot
// be added, so the literal is made a std::string first. The same holds for the other texts that
// put a literal right after a prefix.
std::string CannotOpenPortText(std::string_view port) {
  return kLogFatalPrefix + std::string("Cannot open port ") + Quoted(port);
}

// Shares its start with PortOpenAgainText. Only the word "gone" and its colon after the quoted
// port make this one an error and not a notice, so the wording has to match its row.
std::string PortGoneText(std::string_view port, int32_t error) {
  return "UPS port " + Quoted(port) + " gone: " + ErrorInWordsText(error);
}

std::string PortOpenAgainText(std::string_view port) {
  return "UPS port " + Quoted(port) + " open again";
}

// A holder of 0 or less means that the process is not known: 412 gives "in use by process 412", 0
// gives "in use by another process". The text starts with the device, a value, so its row can only
// look for ": in use by ".
std::string PortInUseText(std::string_view device, int holder) {
  return Text(device) + ": in use by " +
         (holder > 0 ? "process " + std::to_string(holder) : "another process");
}

// `failure` completes the sentence, as the phrases of CommandNotStartedText and CommandEndedText
// do. `consequence` must be empty or bring its own leading space, as TryAgainText does, because
// nothing is put after the exclamation mark. With exit code 1 and a pause of 10 seconds the text
// ends in "ended with rc = 1! Will try again in 10 s..".
std::string SystemCommandFailedText(std::string_view what, std::string_view command,
                                    std::string_view failure,
                                    std::string_view consequence) {
  return kLogErrorPrefix + Text(what) + " command " + Quoted(command) + " " +
         Text(failure) + "!" + Text(consequence);
}

std::string CommandNotStartedText(int32_t error) {
  return "could not start: " + ErrorInWordsText(error);
}

std::string CommandEndedText(int32_t exit_code) {
  return "ended with rc = " + std::to_string(exit_code);
}

std::string TryAgainText(int32_t seconds) {
  return " Will try again in " + std::to_string(seconds) + " s..";
}

// The number stands before the command line, so when StampedLine cuts a long text, the end of the
// command is lost and not the error.
std::string ExecErrorText(int32_t error, std::string_view command_line) {
  return kLogExecPrefix + std::string("error ") + std::to_string(error) +
         " while executing " + Text(command_line);
}

std::string ExecResultText(std::string_view command_line, int32_t exit_code) {
  return kLogExecPrefix + Text(command_line) + " rc = " + std::to_string(exit_code);
}

std::string ExecTimedOutText(std::string_view command_line, int32_t seconds) {
  return kLogExecPrefix + Text(command_line) + " timed out after " +
         std::to_string(seconds) + " s";
}

// The parentheses are needed: + binds tighter than the choice, so without them a warning about a
// line would lose its problem.
std::string ConfigWarningText(bool of_a_line, std::string_view problem) {
  return (of_a_line ? "WARNING: config " : kLogWarningPrefix) + Text(problem);
}

std::string PasswordReadableText(std::string_view config_path) {
  return "NETWORK_PASSWORD is readable by others in " + Text(config_path);
}

// Ranks as an error by its start up to the comma and the space after it. ReloadedText, without the
// "not", has a notice row of its own.
std::string ReloadRefusedText(std::string_view why) {
  return "SIGHUP: configuration not reloaded, " + Text(why) + "; the old settings stay";
}

std::string ReloadedText(std::string_view config_path) {
  return "SIGHUP: configuration reloaded from " + Text(config_path);
}

// `problem` has to be a phrase that reads on from the quoted directory, since only a space is put
// between them.
std::string RuntimeDirectoryRefusedText(std::string_view directory,
                                        std::string_view problem) {
  return kLogRuntimeDirectoryPrefix + Quoted(directory) + " " + Text(problem) +
         ": running unmarked, -check and requests will not reach this daemon";
}

// The quotes go round the joined path: "/run/x" is shown as "/run/x/control". A slash at the end
// of `directory` would show up doubled.
std::string ControlSocketFailedText(std::string_view directory, int error) {
  return kLogControlSocketPrefix + Quoted(Text(directory) + "/control") +
         " cannot be made: " + ErrorInWordsText(error) +
         ": requests will not reach this daemon";
}

// The common frame of the two texts below, which supply only the reason.
std::string KnownLoginsIgnoredText(std::string_view path, std::string_view why) {
  return kLogKnownLoginsPrefix + Quoted(path) + " ignored: " + Text(why);
}

std::string KnownLoginsTooLargeText(std::string_view path, size_t most_bytes) {
  return KnownLoginsIgnoredText(path,
                                "larger than " + std::to_string(most_bytes) + " bytes");
}

std::string KnownLoginsUnreadableText(std::string_view path, int error) {
  return KnownLoginsIgnoredText(path, "cannot be read: " + ErrorInWordsText(error));
}

// Says "cannot be written" where KnownLoginsIgnoredText says "ignored", but keeps the same prefix,
// so one warning row serves both.
std::string KnownLoginsNotWrittenText(std::string_view path, int error) {
  return kLogKnownLoginsPrefix + Quoted(path) + " cannot be written: " +
         ErrorInWordsText(error) +
         ": a restart forgets the addresses that logged in since";
}

std::string InstanceMarkerFailedText(std::string_view directory, int error) {
  return kLogInstanceMarkerPrefix + Quoted(Text(directory) + "/here") +
         " cannot be made: " + ErrorInWordsText(error) +
         ": -check and requests will not reach this daemon";
}

std::string MemoryNotLockedText(int error) {
  return kLogWarningPrefix + std::string("Memory not locked: ") + ErrorInWordsText(error);
}

std::string CoreDumpsNotForbiddenText(int error) {
  return kLogWarningPrefix + std::string("Core dumps not forbidden: ") +
         ErrorInWordsText(error);
}

// PassCounted hands this text on without a priority, so it is the row for its prefix that makes it
// a warning on the journal.
std::string ConsoleBlockedText(int32_t dropped_lines) {
  return kLogConsoleBlockedPrefix + std::to_string(dropped_lines) + " lines dropped";
}

std::string NetworkServiceFailedText(int error) {
  return "Cannot start the network service: " + ErrorInWordsText(error);
}

std::string ControlThreadFailedText(int error) {
  return "Cannot start the control thread: " + ErrorInWordsText(error);
}

namespace {

// A negative code stands for an end nobody could read, and a code above 128 for 128 plus a signal
// number: -1 gives "its end could not be collected", 137 gives "signal 9", while 128 itself still
// reads "exit code 128".
std::string HowItEnded(int exit_code) {
  return exit_code < 0    ? "its end could not be collected"
         : exit_code > 128 ? "signal " + std::to_string(exit_code - 128)
                           : "exit code " + std::to_string(exit_code);
}

// When a network client is started or tried again.
std::string ClientAgainText(int64_t pause_seconds) {
  // The phrase brings its own "in", so the texts that use it put only a space before it: 30 gives
  // "in 30 s", while 0 or a negative pause gives "at the next poll".
  return pause_seconds <= 0 ? "at the next poll" : "in " + std::to_string(pause_seconds) + " s";
}

}  // namespace

// Exit code 139 and a restart after 10 seconds give "Network server ended (signal 11); started
// again in 10 s". Unlike the client's texts, this one has no special wording for a pause of 0.
std::string NetworkServerEndedText(int exit_code, int64_t restart_seconds) {
  return "Network server ended (" + HowItEnded(exit_code) + "); started again in " +
         std::to_string(restart_seconds) + " s";
}

std::string NetworkClientEndedText(int exit_code, int64_t pause_seconds) {
  return "Network client ended (" + HowItEnded(exit_code) + "); started again " +
         ClientAgainText(pause_seconds);
}

// A failed start ranks as an error by its words up to the colon, while the end of a running
// client, told by NetworkClientEndedText, ranks as a notice.
std::string NetworkClientNotStartedText(int error, int64_t pause_seconds) {
  return "Cannot start the network client: " + ErrorInWordsText(error) +
         "; tried again " + ClientAgainText(pause_seconds);
}

std::string NetworkClientNotSandboxedText(int64_t pause_seconds) {
  return "Network client could not give up its privileges and did not connect; started "
         "again " + ClientAgainText(pause_seconds);
}

std::string NetworkServerNotSandboxedText(int64_t restart_seconds) {
  return "Network server could not give up its privileges and did not serve; started "
         "again in " + std::to_string(restart_seconds) + " s";
}

std::string NetworkServerNotStartedText(int error, int64_t restart_seconds) {
  return "Cannot start the network server: " + ErrorInWordsText(error) +
         "; tried again in " + std::to_string(restart_seconds) + " s";
}

std::string CannotListenText(std::string_view host, int port, int error) {
  return "Cannot listen on " + Text(host) + " port " + std::to_string(port) + ": " +
         ErrorInWordsText(error);
}

// Begins like NetworkServerEndedText. Their common row stops after "ended ", before the
// parenthesis, and so covers both. Only a count of 1 takes the singular; 0 reads "0 secondaries".
std::string SessionsKeptWaitedText(uint32_t sessions) {
  return "Network server ended with " + std::to_string(sessions) +
         (sessions == 1 ? " secondary" : " secondaries") +
         " logged in: waited for until each logs in again and leaves";
}

// The first words are the same as in NetworkServerNotAnsweringText, so each of the two has a row
// that runs on up to "within ".
std::string NetworkServerReplacedText(int64_t limit_seconds) {
  return "Network server did not take the new settings within " +
         std::to_string(limit_seconds) + " s: replaced";
}

std::string NetworkServerNotAnsweringText(int64_t limit_seconds) {
  return "Network server did not answer within " + std::to_string(limit_seconds) +
         " s: ended";
}

// Its row needs " port " somewhere after "Serving ", so both fixed parts have to stay when the
// wording changes.
std::string ServingText(std::string_view ups_name, std::string_view host, int port) {
  return "Serving " + Text(ups_name) + " on " + Text(host) + " port " + std::to_string(port);
}

std::string NetworkLoginText(std::string_view account, std::string_view address) {
  return "Network login of " + Text(account) + " from " + Text(address);
}

std::string NetworkLogoutText(std::string_view account, std::string_view address) {
  return "Network logout of " + Text(account) + " from " + Text(address);
}

std::string NetworkSessionsUntoldText(uint32_t untold) {
  return "Network logins and logouts: " + std::to_string(untold) +
         " more in the last minute";
}

std::string RefusalLinesUntoldText(uint32_t untold) {
  return "Refused logins: " + std::to_string(untold) +
         " more lines in the last minute, as the server reports it";
}

// The words " cannot be read: " put this text on the error row. That row has to stand before the
// shorter one for "Users file", which fits this text too and would make it a notice.
std::string UsersFileUnreadableText(std::string_view path, int error) {
  return "Users file " + Quoted(path) + " cannot be read: " + ErrorInWordsText(error) +
         ": no account can log in";
}

std::string UsersFileOpenText(std::string_view path) {
  return "Users file " + Quoted(path) +
         " is readable by group or others: its accounts are not used";
}

std::string UsersFileWritableText(std::string_view path) {
  return "Users file " + Quoted(path) +
         " may be written by group or others: its accounts are not used";
}

std::string UsersFileOwnerText(std::string_view path, uint32_t owner) {
  return "Users file " + Quoted(path) + " belongs to uid " + std::to_string(owner) +
         ", neither root nor this daemon's user: its accounts are not used";
}

// `kind` has to be a noun phrase that can follow "but", the same use that ReasonText makes of a
// file's kind for the log file.
std::string UsersFileNotRegularText(std::string_view path, std::string_view kind) {
  return "Users file " + Quoted(path) + " is not a regular file but " + Text(kind) +
         ": its accounts are not used";
}

std::string UsersFileTooLargeText(std::string_view path) {
  return "Users file " + Quoted(path) + " is too large: its accounts are not used";
}

std::string UsersFileBadLineText(std::string_view path, size_t line_number) {
  return "Users file " + Quoted(path) + " line " + std::to_string(line_number) +
         " cannot be read: skipped";
}

std::string LoginRefusedText(std::string_view user, std::string_view port,
                             std::string_view reason) {
  return "Login as " + Text(user) + " to " + Text(port) + " refused: " + Text(reason);
}

namespace {

// "login as mon" / "57 logins as mon", "login for another name" / "57 logins for
// other names".
std::string RefusedWhat(std::string_view account, uint32_t count) {
  std::string what = count == 1 ? "login" : std::to_string(count) + " logins";
  if (!account.empty()) return what + " as " + Text(account);
  return what + (count == 1 ? " for another name" : " for other names");
}

}  // namespace

std::string RefusedLoginsText(std::string_view account, std::string_view address,
                              uint32_t count) {
  // One refusal is told as a single event, several as a sum over a minute with only the last
  // address. Both forms keep " as the server reports it", which the row for "Refused " looks for.
  if (count == 1)
    return "Refused " + RefusedWhat(account, 1) + ", from " + Text(address) +
           " as the server reports it";
  return "Refused " + RefusedWhat(account, count) + " in a minute, the last from " +
         Text(address) + " as the server reports it";
}

// The reason is added behind the whole of RefusedLoginsText, so the fixed parts stay in place and
// the same row fits. With `most` at 16 the text ends in ": 16 sessions from there already".
std::string SessionsFullText(std::string_view account, std::string_view address,
                             uint32_t count, size_t most) {
  return RefusedLoginsText(account, address, count) + ": " + std::to_string(most) +
         " sessions from there already";
}

std::string NetworkLinesDroppedText(uint32_t dropped) {
  return "Network service: " + std::to_string(dropped) + " more lines not logged";
}

// Its start alone decides its row, so the closing words may change here without touching the
// table, unlike those of RefusedLoginsText.
std::string NetworkFsdText(std::string_view user, std::string_view peer) {
  return "Network FSD request by " + Text(user) + ", from " + Text(peer) +
         " as the server reports it";
}

std::string TlsCertificateText(std::string_view path, std::string_view fingerprint) {
  return "TLS certificate " + Text(path) + ": " + Text(fingerprint);
}

std::string TlsPairMadeText(std::string_view key_path, std::string_view certificate_path) {
  return "Made the TLS key " + Text(key_path) + " and its self-signed certificate " +
         Text(certificate_path);
}

std::string TlsNotOfferedText(std::string_view why) {
  return kLogTlsNotOfferedPrefix + Text(why);
}

std::string CertificateRefusedText(std::string_view port, std::string_view why,
                                   std::string_view fingerprint) {
  return "Certificate of " + Text(port) + " refused (" + Text(why) + "): " +
         Text(fingerprint);
}

// The words " failed: " make this an error. Their row stands before the general "TLS with " row,
// which would otherwise take the text first as a notice.
std::string TlsFailedText(std::string_view port, std::string_view why) {
  return "TLS with " + Text(port) + " failed: " + Text(why);
}

std::string TlsVerifiedText(std::string_view port, std::string_view by,
                            std::string_view fingerprint) {
  return "TLS with " + Text(port) + " verified (" + Text(by) + "): " + Text(fingerprint);
}

// Without " failed: " this text passes the error row and, like TlsVerifiedText, ends at the
// general "TLS with " row as a notice.
std::string TlsNotVerifiedText(std::string_view port, std::string_view fingerprint) {
  return "TLS with " + Text(port) +
         ", its certificate not verified (neither NETWORK_FINGERPRINT nor NETWORK_CA is "
         "set): " +
         Text(fingerprint);
}

// Keeps the shape of LoginRefusedText, "Login as " and later " refused: ", so one row serves both.
std::string TlsRequiredByServerText(std::string_view user, std::string_view port) {
  return "Login as " + Text(user) + " to " + Text(port) +
         " refused: the server requires TLS (NETWORK_TLS is off)";
}

// Starts with the port, a value, so its row has an empty start and finds the text by " refused
// STARTTLS: " alone.
std::string StartTlsRefusedText(std::string_view port, std::string_view reason) {
  return Text(port) + " refused STARTTLS: " + Text(reason);
}

std::string SessionEndedText(std::string_view port, std::string_view reason) {
  return "Session with " + Text(port) + " no longer holds (" + Text(reason) +
         "): made anew";
}

std::string WaitingForSecondariesText(uint32_t logged_in, int32_t hostsync_seconds) {
  return "Waiting for secondaries to log out: " + std::to_string(logged_in) +
         " logged in, at most " + std::to_string(hostsync_seconds) + " s";
}

std::string HostsyncRanOutText(uint32_t still_logged_in) {
  return "HOSTSYNC ran out: " + std::to_string(still_logged_in) +
         " secondaries still logged in";
}

namespace {

// The shape of a text: its fixed start and, where values come first or texts share
// a start, a fixed part found after it.
struct TextPriority {
  // Has to stand at the very beginning of the text. An empty one fits every text, so such rows
  // belong after those with a start: ControlSocketFailedText contains " (error " as well, and
  // would turn from a warning into an error if the last row came first.
  const char* start;
  // Looked for anywhere behind `start`, never inside it. When it is empty, `start` alone decides.
  const char* then;
  // The number that JournalForm writes as "<N>" in front of the line.
  int priority;
};

// Every text above with its journal priority; the first entry whose shape fits wins.
const TextPriority kTextPriorities[] = {
    // Failures.
    {kLogFatalPrefix, "", kPriorityError},
    {kLogErrorPrefix, "", kPriorityError},  // the UPS's and the system's shutdown
    {kLogExecPrefix, "", kPriorityError},   // hooks are logged only when they fail
    {"UPS port \"", "\" gone: ", kPriorityError},
    {"SIGHUP: configuration not reloaded, ", "", kPriorityError},
    {"Cannot start the network service: ", "", kPriorityError},
    {"Cannot start the control thread: ", "", kPriorityError},
    {"Cannot start the network server: ", "", kPriorityError},
    {"Cannot start the network client: ", "", kPriorityError},
    {"Cannot listen on ", "", kPriorityError},
    {kLogNetworkOutOfMemory, "", kPriorityError},
    {"Users file \"", " cannot be read: ", kPriorityError},
    {kLogTlsNotOfferedPrefix, "", kPriorityError},
    {"TLS with ", " failed: ", kPriorityError},
    // Warnings.
    {kLogWarningPrefix, "", kPriorityWarning},  // configuration problems
    {kLogOnBattery, "", kPriorityWarning},
    {kLogBatteryLow, "", kPriorityWarning},
    {kLogSystemShutdown, "", kPriorityWarning},
    {kLogLinkLost, "", kPriorityWarning},
    {kLogRefusedControlPrefix, "", kPriorityWarning},
    {kLogUnknownStatusBefore, "", kPriorityWarning},
    {kLogRuntimeDirectoryPrefix, "", kPriorityWarning},
    {kLogInstanceMarkerPrefix, "", kPriorityWarning},
    {kLogControlSocketPrefix, "", kPriorityWarning},
    {kLogKnownLoginsPrefix, "", kPriorityWarning},
    {kLogConsoleBlockedPrefix, "", kPriorityWarning},
    // Notices.
    {kLogStarted, "", kPriorityNotice},
    {"*** Ternox ", " Stopped (", kPriorityNotice},
    {kLogLinkEstablished, "", kPriorityNotice},
    {kLogPowerRestored, "", kPriorityNotice},
    {kLogSmartBoost, "", kPriorityNotice},
    {kLogForcedShutdownPrefix, "", kPriorityNotice},
    {kLogAdminShutdown, "", kPriorityNotice},  // and its reboot
    {"UPS port \"", "\" open again", kPriorityNotice},
    {"NETWORK_PASSWORD is readable by others in ", "", kPriorityNotice},
    {"SIGHUP: configuration reloaded", "", kPriorityNotice},
    {kLogNetworkServiceLate, "", kPriorityNotice},
    {"Network server did not take the new settings within ", "", kPriorityNotice},
    {"Network server did not answer within ", "", kPriorityNotice},
    {"Network server ended ", "", kPriorityNotice},
    {"Network server could not give up its privileges", "", kPriorityNotice},
    {kLogNetworkServerMisbehaved, "", kPriorityNotice},
    {kLogNetworkServerNotReading, "", kPriorityNotice},
    {kLogNetworkServerRestartedForTls, "", kPriorityNotice},
    {"Network client ended (", "", kPriorityNotice},
    {"Network client could not give up its privileges", "", kPriorityNotice},
    {kLogNetworkClientMisbehaved, "", kPriorityNotice},
    {"Serving ", " port ", kPriorityNotice},
    {"Network login of ", "", kPriorityNotice},
    {"Network logout of ", "", kPriorityNotice},
    {"Network logins and logouts: ", "", kPriorityNotice},
    {"Refused logins: ", "", kPriorityNotice},
    {"Users file \"", "", kPriorityNotice},  // its accounts are not used
    {"Login as ", " refused: ", kPriorityNotice},
    {"Refused ", " as the server reports it", kPriorityNotice},
    {"Network service: ", "", kPriorityNotice},
    {"Network FSD request by ", "", kPriorityNotice},
    {"TLS certificate ", "", kPriorityNotice},
    {"Made the TLS key ", "", kPriorityNotice},
    {"Certificate of ", " refused (", kPriorityNotice},
    {"TLS with ", "", kPriorityNotice},  // verified, or not
    {"Session with ", " no longer holds (", kPriorityNotice},
    {"Waiting for secondaries to log out: ", "", kPriorityNotice},
    {kLogAllSecondariesLeft, "", kPriorityNotice},
    {"HOSTSYNC ran out: ", "", kPriorityNotice},
    // Texts that start with a value.
    {"", ": in use by ", kPriorityNotice},
    {"", " refused STARTTLS: ", kPriorityNotice},
    {"", " (error ", kPriorityError},  // an errno value in words, alone
};

}  // namespace

// Walks the table from the top and stops at the first row that fits, so a narrow row has to stand
// before a wider one with the same start. A text whose fixed words change above needs its row
// changed with them.
std::optional<int> DefinedTextPriority(std::string_view text) {
  for (const TextPriority& entry : kTextPriorities) {
    std::string_view start = entry.start;
    // For a text that starts with UPS port and a quote, the search begins at index 10. With the
    // port ttyS0 open again, the "gone" row fits the start but not the rest, so the loop goes on
    // to the "open again" row, whose second part is found at index 15. An empty `then` is found at
    // once at start.size(), a valid position because starts_with is tested first.
    if (text.starts_with(start) &&
        text.find(entry.then, start.size()) != std::string_view::npos) {
      return entry.priority;
    }
  }
  // LogPriority turns this into a notice, so a new text that fits no row is still logged, but a
  // failure or a warning needs a row of its own to rank higher.
  return std::nullopt;
}
