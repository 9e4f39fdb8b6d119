// The start-up sequence and the check report, step by step.
#include "core/startup.h"

#include <string>

#include "config/config_check.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "core/command_line.h"
#include "core/control.h"
#include "core/monitor.h"
#include "log/event_log.h"
#include "platform/platform.h"
#include "ups/serial_port.h"

static constexpr int kExitDaemonRunning = 3;
static constexpr int kExitPortFailed = 254;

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
  IgnoreBrokenPipes();
  ParseCommandLine(argc, argv);
  if (CommandCode == kCommandTestConfig) {
    LoadSettings();
    ExitProcess(ReportConfigCheck());
  }
  ProbeInstance();
  if (CommandCode == kCommandCheck) ReportCheck();
  RaiseThreadPriority(0);
  LoadSettings();
  // DaemonMutex exists from here on, in client and daemon mode alike.

  if (CommandCode != kCommandNone) {
    if (InstanceState != kNoDaemon) ForwardRequest();
    LocalShutdown();
  }

  if (InstanceState != kNoDaemon) {
    WriteConsole(std::string(kBanner) + "TERNOX already loaded!\r\n");
    ExitProcess(kExitDaemonRunning);
  }
  CatchDaemonSignals();
  LogEvent("*** Ternox 1.4 Started ***");
  LogConfigProblems(CheckConfiguration(false));  // The port speaks for itself below.
  if (int32_t error = OpenUpsPort(Settings.PORT)) {
    LogEvent(PortFailureText());
    LogEvent(PortFailureReason(error));
    ExitProcess(kExitPortFailed);
  }
  ResetMonitorState();
  // Without the queue or the marker the daemon still guards the machine; clients
  // then fall back to shutting down themselves.
  (void)CreateControlQueue();
  (void)CreateInstanceMarker();
  ResetEventSemaphore(&ShutdownTimerSem);
  StartDetachedThread(ControlThread);
  NotifyServiceReady();
  MonitorLoop();
}
