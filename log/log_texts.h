// Every text the daemon and its control tool write to the log, named once: the
// code that logs a line, the journal priorities, the rehearsal and the tests all
// use these names. A text that carries values has a function here that builds it,
// beside a constant for its fixed part where others need to recognise it.
#ifndef TERNOX_LOG_LOG_TEXTS_H_
#define TERNOX_LOG_LOG_TEXTS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/version.h"

// Syslog priorities of log lines on the journal.
enum : int { kPriorityError = 3, kPriorityWarning = 4, kPriorityNotice = 5 };

// The journal priority of a text made here, as the table in log_texts.cc gives it
// beside each text's shape; nothing for a text that is none of these.
std::optional<int> DefinedTextPriority(std::string_view text);

// An errno value in words and as a number, "Address already in use (error 98)":
// how every message the Linux build adds reports a failed system call.
std::string ErrorInWordsText(int error);

// The daemon's life.
inline constexpr char kLogStarted[] = "*** Ternox " TERNOX_VERSION " Started ***";
// "*** Ternox 1.4 Stopped (SIGTERM) ***", the version from the build.
std::string StoppedText(std::string_view signal_name);

// The monitor's events.
inline constexpr char kLogLinkEstablished[] = "Communication established";
inline constexpr char kLogLinkLost[] = "Communication lost";
inline constexpr char kLogOnBattery[] = "UPS on battery";
inline constexpr char kLogPowerRestored[] = "Normal power restored: UPS on line";
inline constexpr char kLogSmartBoost[] = "UPS switched to SmartBoost mode";
inline constexpr char kLogBatteryLow[] = "Battery low";
inline constexpr char kLogSystemShutdown[] = "System shutdown";
// A served UPS whose status holds FSD: "Forced shutdown (FSD) requested by ups@host".
inline constexpr char kLogForcedShutdownPrefix[] = "Forced shutdown (FSD) requested by ";
std::string ForcedShutdownText(std::string_view port);
// A status reply that is none of the four: `UPS status "50" not understood`, the
// reply shown between the two parts.
inline constexpr char kLogUnknownStatusBefore[] = "UPS status \"";
inline constexpr char kLogUnknownStatusAfter[] = "\" not understood";

// Requests of -shutdown, -down and -reboot.
inline constexpr char kLogAdminShutdown[] = "Administative System shutdown";
inline constexpr char kLogAdminReboot[] = "Administative System shutdown + Reboot";
inline constexpr char kLogRefusedControlPrefix[] = "Refused control request from uid ";
std::string RefusedControlText(uint32_t uid);

// The UPS port and the UPS's own switch-off.
inline constexpr char kLogFatalPrefix[] = "FATAL ERROR: ";
// `FATAL ERROR: Cannot open port "COM2"`, the value as configured.
std::string CannotOpenPortText(std::string_view port);
// `UPS port "/dev/ttyS1" gone: Input/output error (error 5)` and
// `UPS port "/dev/ttyS1" open again`.
std::string PortGoneText(std::string_view port, int32_t error);
std::string PortOpenAgainText(std::string_view port);
// The reason line after the FATAL line for a device another process holds:
// "/dev/ttyS1: in use by process 1234" (holder 0: "in use by another process").
std::string PortInUseText(std::string_view device, int holder);
inline constexpr char kLogErrorPrefix[] = "ERROR: ";
inline constexpr char kLogHardShutdownFailed[] =
    "ERROR: UPS Hard shutdown failed! Will try to shutdown anyway..";
inline constexpr char kLogUpsShutdownFailed[] =
    "ERROR: UPS shutdown failed! Shutdown system anyway..";

// The system's shutdown.
inline constexpr char kLogRebootFailed[] =
    "ERROR: Reboot failed! Will try to shutdown anyway..";
// `ERROR: Power-off command "CMD" ended with rc = 2!` and the consequence after it;
// `what` is "Power-off" or "Reboot", `failure` one of the two below.
std::string SystemCommandFailedText(std::string_view what, std::string_view command,
                                    std::string_view failure,
                                    std::string_view consequence);
// "could not start: No such file or directory (error 2)"
std::string CommandNotStartedText(int32_t error);
std::string CommandEndedText(int32_t exit_code);   // "ended with rc = N"
std::string TryAgainText(int32_t seconds);         // " Will try again in N s.."

// Hooks: logged only when they fail or overrun their time.
inline constexpr char kLogExecPrefix[] = "Exec ";
// "Exec error N while executing CMD": the command processor could not be started.
std::string ExecErrorText(int32_t error, std::string_view command_line);
// "Exec CMD rc = N": the hook ended with a result other than 0.
std::string ExecResultText(std::string_view command_line, int32_t exit_code);
// "Exec CMD timed out after N s": HOOK_TIMEOUT was reached.
std::string ExecTimedOutText(std::string_view command_line, int32_t seconds);

// The configuration.
inline constexpr char kLogWarningPrefix[] = "WARNING: ";
// "WARNING: config line 8: ..." for a line of the file, "WARNING: ..." for the rest.
std::string ConfigWarningText(bool of_a_line, std::string_view problem);
// A configuration problem: logged as a warning, shown by -t.
std::string PasswordReadableText(std::string_view config_path);
std::string ReloadRefusedText(std::string_view why);
inline constexpr char kLogReloadedDefaults[] =
    "SIGHUP: configuration reloaded: no file, the defaults hold";
std::string ReloadedText(std::string_view config_path);

// The runtime directory and what the daemon makes in it.
inline constexpr char kLogRuntimeDirectoryPrefix[] = "Runtime directory ";
inline constexpr char kLogControlSocketPrefix[] = "Control socket ";
inline constexpr char kLogInstanceMarkerPrefix[] = "Instance marker ";
std::string RuntimeDirectoryRefusedText(std::string_view directory,
                                        std::string_view problem);
std::string ControlSocketFailedText(std::string_view directory, int error);
std::string InstanceMarkerFailedText(std::string_view directory, int error);
// The file that keeps the addresses that logged in across the daemon's restarts.
inline constexpr char kLogKnownLoginsPrefix[] = "Known logins file ";
// "Known logins file "/run/ternox/known-logins" ignored: not as this program writes it"
std::string KnownLoginsIgnoredText(std::string_view path, std::string_view why);
std::string KnownLoginsTooLargeText(std::string_view path, size_t most_bytes);
std::string KnownLoginsUnreadableText(std::string_view path, int error);
// Told once a run: "Known logins file "..." cannot be written: ...: a restart
// forgets the addresses that logged in since"
std::string KnownLoginsNotWrittenText(std::string_view path, int error);

// The daemon's memory, which could not be locked, or could be dumped to a core file.
std::string MemoryNotLockedText(int error);
std::string CoreDumpsNotForbiddenText(int error);

// The console.
inline constexpr char kLogConsoleBlockedPrefix[] = "Console was blocked: ";
std::string ConsoleBlockedText(int32_t dropped_lines);

// The network: the primary's server and a secondary's link.
std::string NetworkServiceFailedText(int error);
// "Cannot start the control thread: Resource temporarily unavailable (error 11)"
std::string ControlThreadFailedText(int error);
inline constexpr char kLogNetworkServiceLate[] =
    "The network server has not taken the new settings yet: the next one starts with "
    "them";
// "Network server did not take the new settings within 2 s: replaced"
std::string NetworkServerReplacedText(int64_t limit_seconds);
// "Network server did not answer within 2 s: ended"
std::string NetworkServerNotAnsweringText(int64_t limit_seconds);
// "Network server ended with 2 secondaries logged in: waited for until each logs
// in again and leaves"
std::string SessionsKeptWaitedText(uint32_t sessions);
// Logged at most once a minute while allocations fail in the server.
inline constexpr char kLogNetworkOutOfMemory[] =
    "The network service is out of memory: connections it cannot serve are closed";
// The server's process: "Network server ended (signal 9); started again in 1 s",
// "Cannot start the network server: why; tried again in 2 s".
std::string NetworkServerEndedText(int exit_code, int64_t restart_seconds);
std::string NetworkServerNotStartedText(int error, int64_t restart_seconds);
// "Network server could not give up its privileges and did not serve; started
// again in 60 s"
std::string NetworkServerNotSandboxedText(int64_t restart_seconds);
inline constexpr char kLogNetworkServerMisbehaved[] =
    "Network server sent a message it may not send: ended";
inline constexpr char kLogNetworkServerNotReading[] =
    "Network server does not read what the daemon sends: ended";
inline constexpr char kLogNetworkServerRestartedForTls[] =
    "Network server started again to offer TLS";
// A secondary's network client process, started again at the next poll (a pause
// of 0 s) or after a pause: "Network client ended (signal 9); started again at the
// next poll", "Cannot start the network client: why; tried again in 4 s",
// "Network client could not give up its privileges and did not connect; started
// again in 2 s".
std::string NetworkClientEndedText(int exit_code, int64_t pause_seconds);
std::string NetworkClientNotStartedText(int error, int64_t pause_seconds);
std::string NetworkClientNotSandboxedText(int64_t pause_seconds);
inline constexpr char kLogNetworkClientMisbehaved[] =
    "Network client sent a message it may not send: ended";
// "Cannot listen on 127.0.0.1 port 3493: Address already in use (error 98)"
std::string CannotListenText(std::string_view host, int port, int error);
// Each address the primary serves on, once it listens there:
// "Serving ups on 127.0.0.1 port 3493".
std::string ServingText(std::string_view ups_name, std::string_view host, int port);
// Sessions of the network service: "Network login of mon from 127.0.0.1",
// "Network logout of mon from 127.0.0.1"; past the first few of a minute, one line
// a minute with the rest: "Network logins and logouts: 12 more in the last minute".
std::string NetworkLoginText(std::string_view account, std::string_view address);
std::string NetworkLogoutText(std::string_view account, std::string_view address);
std::string NetworkSessionsUntoldText(uint32_t untold);
// Lines of refused logins the network server told beyond what a minute logs.
std::string RefusalLinesUntoldText(uint32_t untold);
std::string UsersFileUnreadableText(std::string_view path, int error);
std::string UsersFileOpenText(std::string_view path);
std::string UsersFileWritableText(std::string_view path);
std::string UsersFileOwnerText(std::string_view path, uint32_t owner);
std::string UsersFileNotRegularText(std::string_view path, std::string_view kind);
std::string UsersFileTooLargeText(std::string_view path);
std::string UsersFileBadLineText(std::string_view path, size_t line_number);
std::string LoginRefusedText(std::string_view user, std::string_view port,
                             std::string_view reason);
// `count` logins refused for `account` (empty: for names that are no account)
// since the line before, the last from `address` as the server reports it:
// "Refused login as mon, from 192.0.2.7 as the server reports it", "Refused 57
// logins as mon in a minute, the last from 192.0.2.7 as the server reports it",
// "Refused login for another name, from 192.0.2.7 as the server reports it".
std::string RefusedLoginsText(std::string_view account, std::string_view address,
                              uint32_t count);
// The same for logins with the right password from an address that holds all the
// `most` sessions it may: "Refused login as mon, from 192.0.2.7 as the server
// reports it: 16 sessions from there already".
std::string SessionsFullText(std::string_view account, std::string_view address,
                             uint32_t count, size_t most);
// Lines of the network service that could not wait to be logged.
std::string NetworkLinesDroppedText(uint32_t dropped);
std::string NetworkFsdText(std::string_view user, std::string_view peer);
// The server's TLS, at its start: "TLS certificate PATH: SHA256:AB:...", after
// "Made the TLS key PATH and its self-signed certificate PATH" the first time, or
// "TLS not offered: why".
std::string TlsCertificateText(std::string_view path, std::string_view fingerprint);
std::string TlsPairMadeText(std::string_view key_path, std::string_view certificate_path);
inline constexpr char kLogTlsNotOfferedPrefix[] = "TLS not offered: ";
std::string TlsNotOfferedText(std::string_view why);
// A secondary's TLS, each logged once until a session works again:
// "Certificate of ups@host refused (not the NETWORK_FINGERPRINT): SHA256:...",
// "TLS with ups@host failed: why", "ups@host refused STARTTLS: FEATURE-NOT-CONFIGURED".
std::string CertificateRefusedText(std::string_view port, std::string_view why,
                                   std::string_view fingerprint);
std::string TlsFailedText(std::string_view port, std::string_view why);
// A secondary's TLS that works, logged once until it fails or its certificate
// changes: "TLS with ups@host verified (NETWORK_FINGERPRINT): SHA256:...", or, with
// neither NETWORK_FINGERPRINT nor NETWORK_CA, "TLS with ups@host, its certificate
// not verified (neither NETWORK_FINGERPRINT nor NETWORK_CA is set): SHA256:...".
std::string TlsVerifiedText(std::string_view port, std::string_view by,
                            std::string_view fingerprint);
std::string TlsNotVerifiedText(std::string_view port, std::string_view fingerprint);
// A server that refuses the login before any password, in the clear: it requires
// TLS. "Login as mon to ups@host refused: the server requires TLS (NETWORK_TLS is
// off)".
std::string TlsRequiredByServerText(std::string_view user, std::string_view port);
std::string StartTlsRefusedText(std::string_view port, std::string_view reason);
// "Session with ups@host no longer holds (ACCESS-DENIED): made anew"
std::string SessionEndedText(std::string_view port, std::string_view reason);
std::string WaitingForSecondariesText(uint32_t logged_in, int32_t hostsync_seconds);
inline constexpr char kLogAllSecondariesLeft[] = "All secondaries logged out";
std::string HostsyncRanOutText(uint32_t still_logged_in);

#endif  // TERNOX_LOG_LOG_TEXTS_H_
