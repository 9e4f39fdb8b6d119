// The start-up sequence and the check report, step by step.
#include "core/startup.h"

#include <mutex>
#include <string>
#include <string_view>

#include "check/config_check.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "core/command_line.h"
#include "core/control.h"
#include "core/instance.h"
#include "core/monitor.h"
#include "core/network_service.h"
#include "log/console_copy.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "net/server_process.h"
#include "net/tls_pair_helper.h"
#include "platform/platform.h"
#include "rehearse/rehearse.h"
#include "ups/client_process.h"
#include "ups/ups_line.h"

static constexpr int kExitDaemonRunning = 3;
static constexpr int kExitPortFailed = 254;
// A thread the daemon needs cannot be made (sysexits' EX_OSERR).
static constexpr int kExitNoThread = 71;

// The daemon cannot run as configured: says why in the log and on standard error,
// and ends.
[[noreturn]] static void StopDaemon(const std::string& reason) {
  std::string line = kLogFatalPrefix + reason;
  {
    // The server's thread may be logging.
    std::lock_guard<RecursiveMutex> hold(DaemonMutex);
    LogEvent(line);
  }
  WriteStandardErrorIgnoringErrors("ternox: " + line + "\n");
  ExitProcess(kExitNoThread);
}

void ReportCheck() {
  std::string report = kBanner;
  int code = 0;
  switch (InstanceState) {
    case kNoDaemon:
      report += "TERNOX not loaded.\r\n";
      code = 1;
      break;
    case kDaemonLinkDown:
      report += "TERNOX active.\r\nUPS not connected.\r\n";
      code = 2;
      break;
    default:
      report += "TERNOX active.\r\nUPS active.\r\n";
      code = 0;
      break;
  }
  WriteConsole(report);
  ExitProcess(code);
}

void RunTernox(int argc, const char* const* argv) {
  // First of all, in every mode: the configuration (a network password), the users
  // file and the TLS key are read later, and no core file may ever hold them.
  int core_dumps_allowed = ForbidCoreDumps();
  // Before anything is opened: nothing may become standard input, output or error.
  OpenClosedStandardDescriptors();
  // The daemon's own network server: started by the daemon, with its channel.
  if (argc == 2 && std::string_view(argv[1]) == kServerProcessWord &&
      IsChannelHandle(kServerChannelHandle))
    RunServerProcess();
  // The TLS pair's helper, run by the daemon, which loads no TLS code itself.
  if (argc == 2 && std::string_view(argv[1]) == kTlsPairHelperWord) RunTlsPairHelper();
  // A secondary's network client: started by the daemon the same way.
  if (argc == 2 && std::string_view(argv[1]) == kClientProcessWord &&
      IsChannelHandle(kServerChannelHandle))
    RunClientProcess();
  CloseInheritedDescriptors();  // hooks and the power-off get 0, 1 and 2 only
  ResetInheritedSignals();  // only SIGPIPE ignored, no signal blocked
  // A file size limit shortens a log write (EFBIG) instead of ending the daemon.
  IgnoreFileSizeLimitSignal();
  ParseCommandLine(argc, argv);
  if (CommandCode == kCommandTestConfig) {
    ExitProcess(ReportConfigCheck(ReadConfiguration(ConfigName)));
  }
  ProbeInstance();
  if (CommandCode == kCommandCheck) ReportCheck();
  if (CommandCode == kCommandRehearse) {
    Rehearse(ConfigName, FoundDaemon{.running = InstanceState != kNoDaemon,
                                     .link_up = InstanceState == kDaemonLinkUp});
  }
  RaiseThreadPriority(0);
  LoadedConfig loaded = LoadSettings(ConfigName, PassMessageToConsole);
  // DaemonMutex exists from here on, in client and daemon mode alike.

  if (CommandCode != kCommandNone) {
    if (InstanceState != kNoDaemon) ForwardRequest();
    LocalShutdown();
  }

  // The lock decides between daemons started at the same instant.
  if (InstanceState != kNoDaemon || !ClaimInstance()) {
    WriteConsole(std::string(kBanner) + "TERNOX already loaded!\r\n");
    ExitProcess(kExitDaemonRunning);
  }
  CatchDaemonSignals();
  LogEvent(kLogStarted);
  if (core_dumps_allowed) LogEvent(CoreDumpsNotForbiddenText(core_dumps_allowed));
  // The port, the runtime directory, the users file and the TLS files speak for
  // themselves below.
  LogConfigProblems(CheckConfiguration(loaded, CheckScope{.port = false,
                                                          .runtime_directory = false,
                                                          .users_file = false,
                                                          .server_tls = false,
                                                          .listen = false}));
  if (int32_t error = OpenUpsPort(Settings.PORT)) {
    LogEvent(PortFailureText());
    LogEventWithPriority(PortFailureReason(error), kPriorityError);
    ExitProcess(kExitPortFailed);
  }
  ResetMonitorState();
  // Without the queue or the marker the daemon still guards the machine; clients
  // then fall back to shutting down themselves.
  PublishInstance();
  ResetEventSemaphore(&ShutdownTimerSem);
  // A power failure under memory pressure must not wait for the daemon's code to be
  // read from the disk.
  if (int error = LockMemory()) LogEvent(MemoryNotLockedText(error));
  std::string no_server = StartNetworkService();
  if (!no_server.empty()) StopDaemon(no_server);
  if (int error = StartDetachedThread(ControlThread))
    StopDaemon(ControlThreadFailedText(error));
  NotifyServiceReady();
  MonitorLoop();
}
