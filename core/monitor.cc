// The monitor loop and its six events.
#include "core/monitor.h"

#include "config/settings.h"
#include "core/control.h"
#include "core/daemon_signals.h"
#include "core/network_service.h"
#include "core/unknown_status.h"
#include "log/event_log.h"
#include "log/hooks.h"
#include "log/log_texts.h"
#include "platform/platform.h"
#include "shutdown/system_shutdown.h"
#include "ups/protocol.h"
#include "ups/serial_port.h"
#include "ups/ups_line.h"

MonitorState Monitor;
EventSemaphore ShutdownTimerSem;

static constexpr int64_t kCycleSleepMs = kPollCycleMs;
static constexpr uint32_t kPollsToDecide = 2;

void ResetMonitorState() {
  Monitor = MonitorState{false, 0, 0, true, true, kOnLine, kNoTimer};
  ForgetUnknownStatuses();
}

[[noreturn]] static void EventSystemShutdown() {
  DaemonMutex.lock();  // Nests in the "40" branch; never released.
  StopServiceWatchdog();
  LogEvent(kLogSystemShutdown);
  LetSecondariesGoFirst(false);
  RunHook(Settings.EXEC_DOWN);
  ShutdownUps();
  ShutdownSystem(0, CommandFailure::kTryAgain, LeaveUpsLine);
}

static void StopShutdownDelay() {
  StopIntervalTimer(Monitor.ShutdownTimer);
  ResetEventSemaphore(&ShutdownTimerSem);
}

static void EventOnBattery() {
  LogEvent(kLogOnBattery);
  // In 64 bits: a delay of many days must not wrap into a short one.
  int64_t delay_ms = int64_t{Settings.SHUTDOWN_DELAY} * 1000;
  Monitor.ShutdownEndsMs = MonotonicMilliseconds() + delay_ms;
  PublishMonitorState();
  ResetEventSemaphore(&ShutdownTimerSem);
  StopIntervalTimer(Monitor.ShutdownTimer);
  Monitor.ShutdownTimer = StartIntervalTimer(delay_ms, &ShutdownTimerSem);
  RunHook(Settings.EXEC_NOPOWER);
}

static void EventPowerRestored() {
  LogEvent(kLogPowerRestored);
  PublishMonitorState();
  StopShutdownDelay();
  RunHook(Settings.EXEC_POWER);
}

static void EventSmartBoost() {
  LogEvent(kLogSmartBoost);
  PublishMonitorState();
  StopShutdownDelay();
}

// The first link event since start runs no hook.
static void RunLinkHook(const ByteString& hook) {
  if (Monitor.FirstLinkEvent) {
    Monitor.FirstLinkEvent = false;
  } else {
    RunHook(hook);
  }
}

static void EventLinkLost() {
  SetInstanceMarkerLinkUp(false);
  LogEvent(kLogLinkLost);
  PublishMonitorState();
  RunLinkHook(Settings.EXEC_CONNECTION_LOST);
}

static void EventLinkEstablished() {
  SetInstanceMarkerLinkUp(true);
  LogEvent(kLogLinkEstablished);
  PublishMonitorState();
  RunLinkHook(Settings.EXEC_CONNECTION_OK);
}

// A served UPS in forced shutdown, read while the link is down: acted on before
// anything else of this cycle, even before the link is called established.
static bool TakeForcedShutdown(int32_t result, const ByteString& reply) {
  if (result != 0 || !IsForcedShutdownReply(reply)) return false;
  LogEvent(ForcedShutdownText(Settings.PORT.view()));
  EventSystemShutdown();
}

static void TakeContactPoll(int32_t result, const ByteString& reply) {
  if (TakeForcedShutdown(result, reply)) return;
  if (result == 0 && reply == "SM") {
    Monitor.GoodPolls += 1;
  } else {
    Monitor.FailedPolls += 1;
  }
  if (Monitor.GoodPolls == kPollsToDecide) {
    Monitor.LinkUp = true;
    Monitor.GoodPolls = 0;
    Monitor.FailedPolls = 0;
    EventLinkEstablished();
  }
  if (Monitor.FailedPolls == kPollsToDecide) {
    Monitor.GoodPolls = 0;
    Monitor.FailedPolls = 0;
    if (Monitor.LossUnannounced) EventLinkLost();
    Monitor.LossUnannounced = false;
  }
}

static void TakeStatusPoll(int32_t result, const ByteString& reply) {
  if (result != 0) {
    Monitor.FailedPolls += 1;
    if (Monitor.FailedPolls == kPollsToDecide) {
      Monitor.LinkUp = false;
      Monitor.FailedPolls = 0;
      Monitor.LossUnannounced = false;
      EventLinkLost();
    }
    return;
  }
  Monitor.FailedPolls = 0;
  bool forced = IsForcedShutdownReply(reply);
  if (!forced) NoteStatusReply(reply, StatusReplyText(reply));
  if (reply == kReplyOnLine) {
    if (Monitor.PowerState != kOnLine) {
      Monitor.PowerState = kOnLine;
      EventPowerRestored();
    }
  } else if (reply == kReplyBoost) {
    if (Monitor.PowerState != kBoost) {
      Monitor.PowerState = kBoost;
      EventSmartBoost();
    }
  } else if (reply == kReplyOnBattery) {
    if (Monitor.PowerState != kOnBattery) {
      Monitor.PowerState = kOnBattery;
      EventOnBattery();
    }
  } else if (reply == kReplyBatteryLow) {
    LogEvent(kLogBatteryLow);
    PublishBatteryLow();
    EventSystemShutdown();
  } else if (forced) {
    LogEvent(ForcedShutdownText(Settings.PORT.view()));
    EventSystemShutdown();
  }
}

void TakePollResult(int32_t result, const ByteString& reply) {
  if (Monitor.LinkUp) {
    TakeStatusPoll(result, reply);
  } else {
    TakeContactPoll(result, reply);
  }
}

static void PollOnce() {
  DaemonMutex.lock();
  // A port whose device went away is opened again for each contact poll.
  if (!Monitor.LinkUp) (void)ReopenUpsLine();
  int32_t result = UpsTransact(Monitor.LinkUp ? "Q" : "Y", &UpsReply);
  TakePollResult(result, UpsReply);
  DaemonMutex.unlock();
}

void MonitorLoop() {
  for (;;) {
    PollOnce();
    SleepMilliseconds(kCycleSleepMs);
    if (QueryEventSemaphore(&ShutdownTimerSem) != 0) {
      // The delay has run out. While the link is up one more poll at once decides,
      // so that mains or boost that came back during the last cycle still cancel
      // the shutdown; with the link down no answer could cancel it.
      if (Monitor.LinkUp) PollOnce();
      if (QueryEventSemaphore(&ShutdownTimerSem) != 0) EventSystemShutdown();
    }
    EndOfCycle();
    LogNetworkEvents();
  }
}
