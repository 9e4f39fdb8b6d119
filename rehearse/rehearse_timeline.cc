// The rehearsal's timeline: it drives the simulated UPS step by step and shows,
// as they happen, the daemon's log lines, its hooks with their exit codes and run
// times, the switch-off sent to the UPS and the power-off asked for.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "config/served_ups.h"
#include "log/event_log.h"
#include "log/log_texts.h"
#include "rehearse/rehearse.h"
#include "ups/protocol.h"

namespace {

constexpr int64_t kFollowIntervalMs = 20;
constexpr int64_t kHookStartLimitMs = 3000;
// Beyond the rehearsed HOOK_TIMEOUT, time for the daemon to end the hook and go on.
constexpr int64_t kHookTimeoutGraceMs = 2500;
constexpr int64_t kSwitchOffLimitMs = 25000;
constexpr size_t kLogStampLength = 20;  // "DD/MM/YYYY HH:MM:SS "
constexpr size_t kLongestOutputLine = 200;

// What the rehearsal has seen so far; refreshed from the private files.
struct Live {
  const RehearsalPlan* plan = nullptr;
  HelperProcess* ups = nullptr;
  HelperProcess* daemon = nullptr;
  RehearsalOutcome* outcome = nullptr;
  int64_t start_ms = 0;
  std::vector<std::string> log;  // every complete log line
  size_t output_shown = 0;       // bytes of the daemon's output already shown
  std::string letters;           // the command letters the UPS received
  bool daemon_ended = false;
  int daemon_exit = 0;
  std::map<std::string, int> runs;               // hook runs followed, by key
  std::map<std::string, size_t> calls_reported;  // recorded calls told, by record
  int64_t battery_ms = -1;                       // when "UPS on battery" was last seen
};

std::string Elapsed(const Live& live) {
  char stamp[32];
  snprintf(stamp, sizeof stamp, "[%5.1f s] ",
           static_cast<double>(MonotonicMilliseconds() - live.start_ms) / 1000);
  return stamp;
}

void Say(const std::string& line) { WriteConsoleIgnoringErrors(line + "\r\n"); }

std::string Seconds(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// Complete lines of `bytes` from `offset` on, without their CR LF or LF; moves
// `offset` past them.
std::vector<std::string> CompleteLines(const std::string& bytes, size_t* offset) {
  std::vector<std::string> lines;
  for (;;) {
    size_t end = bytes.find('\n', *offset);
    if (end == std::string::npos) return lines;
    std::string line = bytes.substr(*offset, end - *offset);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    *offset = end + 1;
  }
}

// The log line as the daemon would write it for the configured hooks: the
// wrapper's line replaced by the configured one.
std::string AsConfigured(const RehearsalPlan& plan, const std::string& line) {
  if (line.size() < kLogStampLength) return line;
  std::string text = line.substr(kLogStampLength);
  for (const RehearsedHook& hook : plan.hooks) {
    if (hook.line.empty()) continue;
    size_t at = text.find(hook.line);
    if (at != std::string::npos) {
      text.replace(at, hook.line.size(), hook.command);
      text.resize(std::min(text.size(), kLongestEventText));
    }
  }
  return line.substr(0, kLogStampLength) + text;
}

std::string LogText(const std::string& line) {
  return line.size() >= kLogStampLength ? line.substr(kLogStampLength) : std::string();
}

void Refresh(Live* live) {
  std::string bytes;
  if (ReadFileBytes(live->plan->log, &bytes) == 0) {
    size_t offset = 0;
    std::vector<std::string> lines = CompleteLines(bytes, &offset);
    for (size_t i = live->log.size(); i < lines.size(); ++i) {
      live->log.push_back(lines[i]);
      Say("          log: " + AsConfigured(*live->plan, lines[i]));
    }
  }
  if (ReadFileBytes(live->plan->output, &bytes) == 0) {
    for (std::string line : CompleteLines(bytes, &live->output_shown)) {
      if (line.size() > kLongestOutputLine) line.resize(kLongestOutputLine);
      Say("       output: " + line);
    }
  }
  if (ReadFileBytes(live->plan->transcript, &bytes) == 0) {
    size_t offset = 0;
    std::string letters;
    for (const std::string& line : CompleteLines(bytes, &offset)) {
      if (!line.empty()) letters += line.back();
    }
    live->letters = letters;
  }
  if (!live->daemon_ended) {
    live->daemon_ended = HelperHasEnded(live->daemon, &live->daemon_exit);
  }
}

size_t LogCount(const Live& live, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : live.log) count += LogText(line) == text ? 1 : 0;
  return count;
}

enum class Wait { kMet, kTimedOut, kDaemonEnded, kInterrupted };

template <typename Condition>
Wait WaitFor(Live* live, int64_t limit_ms, Condition condition) {
  int64_t deadline = MonotonicMilliseconds() + limit_ms;
  for (;;) {
    Refresh(live);
    if (condition()) return Wait::kMet;
    if (live->daemon_ended) return Wait::kDaemonEnded;
    if (StopSignalCaught()) return Wait::kInterrupted;
    if (MonotonicMilliseconds() >= deadline) return Wait::kTimedOut;
    SleepMilliseconds(kFollowIntervalMs);
  }
}

void Problem(Live* live, const std::string& text) {
  live->outcome->problems.push_back(text);
  Say("      PROBLEM: " + text);
}

// A wait that failed for a reason other than its own time limit ends the rehearsal.
void NoteBrokenWait(Live* live, Wait wait, const std::string& what) {
  if (wait == Wait::kDaemonEnded) {
    Problem(live, "the rehearsed daemon ended (exit code " +
                      std::to_string(live->daemon_exit) + ") while " + what);
  } else if (wait == Wait::kInterrupted) {
    live->outcome->interrupted = true;
    Problem(live, "the rehearsal was interrupted while " + what);
  } else if (wait == Wait::kTimedOut) {
    Problem(live, "no sign of the daemon in time while " + what);
  }
}

// The "start PID" and "end RC" entries a hook's wrapper recorded, in order.
struct HookRecord {
  std::vector<int> starts;
  std::vector<int> ends;
};

HookRecord ReadHookRecord(const RehearsedHook& hook) {
  HookRecord record;
  std::string bytes;
  if (ReadFileBytes(hook.record, &bytes) != 0) return record;
  size_t offset = 0;
  for (const std::string& line : CompleteLines(bytes, &offset)) {
    if (line.rfind("start ", 0) == 0) record.starts.push_back(atoi(line.c_str() + 6));
    if (line.rfind("end ", 0) == 0) record.ends.push_back(atoi(line.c_str() + 4));
  }
  return record;
}

// A log line after `from` that names the hook: its start error or its result.
bool HookLogLineSince(const Live& live, size_t from, const RehearsedHook& hook,
                      std::string* text) {
  for (size_t i = from; i < live.log.size(); ++i) {
    if (live.log[i].find(hook.line) != std::string::npos) {
      *text = LogText(AsConfigured(*live.plan, live.log[i]));
      return true;
    }
  }
  return false;
}

std::string ExitCodeMeaning(int code) {
  if (code == 127) return " (program not found)";
  if (code == 126) return " (program cannot be run)";
  if (code > 128) return " (ended by signal " + std::to_string(code - 128) + ")";
  return "";
}

void AddRun(Live* live, const RehearsedHook& hook, HookRun::Ending ending, int exit_code,
            double seconds, bool waiting_cut = false) {
  live->outcome->hook_runs.push_back(
      HookRun{hook.key, ending, exit_code, seconds, waiting_cut});
}

// The "call PROGRAM ARGS" entries the recorders wrote to `path`, in order.
std::vector<std::string> RecordedCalls(const std::string& path) {
  std::vector<std::string> calls;
  std::string bytes;
  if (ReadFileBytes(path, &bytes) != 0) return calls;
  size_t offset = 0;
  for (const std::string& line : CompleteLines(bytes, &offset)) {
    if (line.rfind("call ", 0) == 0) calls.push_back(line.substr(5));
  }
  return calls;
}

// Every call of a shutdown program recorded in `path` since the last look: each a
// problem, since outside the rehearsal it would have taken the machine down; only
// the cancelling of a pending shutdown is not.
void ReportRecordedCalls(Live* live, const std::string& caller, const std::string& path) {
  std::vector<std::string> calls = RecordedCalls(path);
  for (size_t& told = live->calls_reported[path]; told < calls.size(); ++told) {
    const std::string& call = calls[told];
    if (CancelsShutdown(call)) {
      Say("          " + caller + " called " + call +
          ": recorded, not run (it cancels a pending shutdown)");
      continue;
    }
    Say("          " + caller + " called " + call + ": recorded, not run");
    Problem(live, caller + " called \"" + call +
                      "\": outside the rehearsal this would take the machine down "
                      "(recorded, not run)");
  }
}

void ReportRecordedCalls(Live* live, const RehearsedHook& hook) {
  if (!hook.record.empty()) ReportRecordedCalls(live, hook.key, hook.record);
}

// What the rehearsal does with a configured hook, as said before it runs.
void SayHookFate(const RehearsedHook& hook) {
  if (hook.run) {
    Say("          " + hook.key + " runs: " + hook.command);
  } else if (hook.refused.empty()) {
    Say("          " + hook.key + " is shown, not run: " + hook.command);
  } else {
    Say("          " + hook.key + " is not run (it names " + hook.refused +
        " by its full path): " + hook.command);
  }
}

// Waits for run `run` of the hook to start: true once it has; else its failed
// start (or the broken wait) is noted.
bool HookStarted(Live* live, const RehearsedHook& hook, size_t run) {
  size_t log_mark = live->log.size();
  std::string log_text;
  Wait started = WaitFor(live, kHookStartLimitMs, [&] {
    return ReadHookRecord(hook).starts.size() >= run ||
           HookLogLineSince(*live, log_mark, hook, &log_text);
  });
  if (started != Wait::kMet) {
    NoteBrokenWait(live, started, "waiting for " + hook.key + " to start");
    return false;
  }
  if (ReadHookRecord(hook).starts.size() < run) {
    AddRun(live, hook, HookRun::kStartFailed, 0, 0);
    Problem(live, hook.key + " could not be started: " + log_text);
    return false;
  }
  return true;
}

// The hook ended by itself with `code`.
void ReportHookEnded(Live* live, const RehearsedHook& hook, size_t log_mark, int code,
                     double seconds) {
  // The daemon logs a non-zero result right after; show it first.
  if (code != 0) {
    std::string log_text;
    (void)WaitFor(live, 1000,
                  [&] { return HookLogLineSince(*live, log_mark, hook, &log_text); });
  }
  AddRun(live, hook, HookRun::kEnded, code, seconds);
  std::string meaning = ExitCodeMeaning(code);
  Say("          " + hook.key + " ended: exit code " + std::to_string(code) + meaning +
      " after " + Seconds(seconds));
  if (code != 0) {
    Problem(live, hook.key + " failed with exit code " + std::to_string(code) + meaning +
                      ": " + hook.command);
  }
}

// The daemon's HOOK_TIMEOUT ended the hook's process group.
void ReportHookTimedOut(Live* live, const RehearsedHook& hook, double seconds) {
  // What moved out of the group would outlive the hook said to be ended.
  KillMarkedProcesses(HookMarkerEntry(hook));
  AddRun(live, hook, HookRun::kTimedOut, 0, seconds);
  Say("          " + hook.key + " was ended by HOOK_TIMEOUT after " + Seconds(seconds));
  Problem(live, hook.key + " did not end by itself: HOOK_TIMEOUT (" +
                    std::to_string(live->plan->hook_timeout) +
                    " s) ended it: " + hook.command);
}

// The hook still ran when the rehearsal stopped waiting for it: the rehearsal ends
// it. When the rehearsal waited less than HOOK_TIMEOUT, the hook may still have
// ended in time for the daemon: no verdict on it.
void EndHookStillRunning(Live* live, const RehearsedHook& hook, int pid, size_t run,
                         double seconds) {
  KillProcessTree(pid);
  KillMarkedProcesses(HookMarkerEntry(hook));
  (void)WaitFor(live, 2000, [&] { return ReadHookRecord(hook).ends.size() >= run; });
  const RehearsalPlan& plan = *live->plan;
  AddRun(live, hook, HookRun::kEndedByRehearsal, 0, seconds, plan.hook_wait_cut);
  std::string still_ran = "          " + hook.key + " still ran after " + Seconds(seconds);
  if (!plan.hook_wait_cut) {
    Say(still_ran + ": the rehearsal ended it");
    Problem(live, hook.key + " did not end within " + std::to_string(plan.hook_timeout) +
                      " s and HOOK_TIMEOUT did not end it: " + hook.command);
  } else if (plan.hook_timeout > 0) {
    Say(still_ran + ": the rehearsal stopped waiting and ended it; the daemon would " +
        "wait up to " + std::to_string(plan.hook_timeout) +
        " s (HOOK_TIMEOUT), polling no UPS meanwhile");
  } else {
    Say(still_ran + ": the rehearsal stopped waiting and ended it; the daemon would " +
        "wait without a limit (HOOK_TIMEOUT 0), polling no UPS meanwhile");
  }
}

// Follows the next run of a hook the event just fired, to its end.
void FollowHook(Live* live, const char* key) {
  const RehearsedHook* hook = FindHook(*live->plan, key);
  if (hook == nullptr || hook->command.empty()) {
    Say("          no " + std::string(key) + " is configured");
    return;
  }
  size_t run = static_cast<size_t>(++live->runs[key]);
  SayHookFate(*hook);
  if (!HookStarted(live, *hook, run)) return;
  if (!hook->run) {
    (void)WaitFor(live, kHookStartLimitMs,
                  [&] { return ReadHookRecord(*hook).ends.size() >= run; });
    AddRun(live, *hook, HookRun::kNotRun, 0, 0);
    return;
  }
  int pid = ReadHookRecord(*hook).starts[run - 1];
  int64_t start_ms = MonotonicMilliseconds();
  size_t letters_mark = live->letters.size();
  size_t log_mark = live->log.size();
  std::string log_text;
  auto ended = [&] { return ReadHookRecord(*hook).ends.size() >= run; };
  // Without its end recorded, the daemon going on (a poll, or a log line about the
  // hook) means the daemon's own time limit ended it. Waited for as long as
  // HOOK_TIMEOUT and the daemon's ending of it take, unless the rehearsal's own
  // limit is shorter.
  int64_t wait_ms = int64_t{live->plan->hook_wait} * 1000 +
                    (live->plan->hook_wait_cut ? 0 : kHookTimeoutGraceMs);
  Wait finished = WaitFor(live, wait_ms, [&] {
    return ended() || live->letters.size() > letters_mark ||
           HookLogLineSince(*live, log_mark, *hook, &log_text);
  });
  double seconds = static_cast<double>(MonotonicMilliseconds() - start_ms) / 1000;
  if (finished == Wait::kMet && ended()) {
    ReportHookEnded(live, *hook, log_mark, ReadHookRecord(*hook).ends[run - 1], seconds);
  } else if (finished == Wait::kMet) {
    ReportHookTimedOut(live, *hook, seconds);
  } else if (finished == Wait::kTimedOut) {
    EndHookStillRunning(live, *hook, pid, run, seconds);
  } else {
    NoteBrokenWait(live, finished, "waiting for " + hook->key + " to end");
  }
  ReportRecordedCalls(live, *hook);
}

struct Step {
  const char* name;  // short, for the verdict
  const char* title;
  const char* simulator;  // what the simulated UPS is told, or nullptr
  const char* log_text;   // the daemon's answer
  int64_t limit_ms;
  const char* hook;  // the hook that event runs, or nullptr
};

// Link events are decided over two polls of 1.5 s; a silent UPS costs two reply
// time-outs of up to 2.5 s besides.
constexpr Step kSteps[] = {
    {"link up", "the UPS answers: the link comes up (the first link event runs no hook)",
     nullptr, kLogLinkEstablished, 10000, nullptr},
    {"mains failure", "mains fails: the UPS reports \"on battery\"", "status 10",
     kLogOnBattery, 6000, "EXEC_NOPOWER"},
    {"mains back", "mains is back: the UPS reports \"on line\"", "status 08",
     kLogPowerRestored, 6000, "EXEC_POWER"},
    {"cable pulled", "the cable is pulled: the UPS stops answering", "silent",
     kLogLinkLost, 12000, "EXEC_CONNECTION_LOST"},
    {"cable plugged back", "the cable is plugged back", "answer", kLogLinkEstablished,
     8000, "EXEC_CONNECTION_OK"},
    {"second mains failure", "mains fails again, for longer than the shutdown delay",
     "status 10", kLogOnBattery, 6000, "EXEC_NOPOWER"},
};

enum class StepResult { kDone, kShutdownFirst, kBroken };

// A shutdown delay shorter than this runs out within the cycle it starts in; the
// daemon then polls once more at the end of that cycle (a 1.5 s sleep and a
// transaction of up to 2.5 s) before it shuts down.
constexpr int64_t kShortDelayMs = kPollCycleMs;
constexpr int64_t kDecisivePollMs = 4500;

StepResult RunStep(Live* live, const Step& step) {
  Say(Elapsed(*live) + step.title);
  if (step.simulator != nullptr) {
    (void)SendToHelper(*live->ups, std::string(step.simulator) + "\n");
  }
  size_t target = LogCount(*live, step.log_text) + 1;
  Wait wait = WaitFor(live, step.limit_ms, [&] {
    return LogCount(*live, step.log_text) >= target ||
           LogCount(*live, kLogSystemShutdown) > 0;
  });
  if (wait != Wait::kMet) {
    NoteBrokenWait(live, wait, std::string("waiting for \"") + step.log_text + "\"");
    return StepResult::kBroken;
  }
  if (LogCount(*live, step.log_text) < target) return StepResult::kShutdownFirst;
  if (std::string(step.log_text) == kLogOnBattery) {
    live->battery_ms = MonotonicMilliseconds();
  }
  if (step.hook != nullptr) FollowHook(live, step.hook);
  // A delay of 0 or below runs out at once, as 0 does.
  int64_t delay_ms = std::max<int64_t>(live->plan->delay, 0) * 1000;
  if (std::string(step.log_text) == kLogOnBattery && delay_ms < kShortDelayMs) {
    // A delay shorter than a cycle runs out before the next step could begin; the
    // poll the daemon makes when it runs out decides, so it is waited for.
    int64_t left = live->battery_ms + delay_ms + kDecisivePollMs - MonotonicMilliseconds();
    (void)WaitFor(live, std::max<int64_t>(left, 0),
                  [&] { return LogCount(*live, kLogSystemShutdown) > 0; });
  }
  return live->outcome->interrupted || live->daemon_ended ? StepResult::kBroken
                                                          : StepResult::kDone;
}

std::string SpacedLetters(const std::string& letters) {
  std::string text;
  for (char c : letters) {
    if (!text.empty()) text += ", ";
    text += c;
  }
  return text;
}

// From the shutdown's log line to the power-off request.
void FollowShutdown(Live* live, const SettingsRecord& settings) {
  const RehearsalPlan& plan = *live->plan;
  std::string delay = std::to_string(plan.delay) + " s";
  if (LogCount(*live, kLogSystemShutdown) == 0) {
    Say(Elapsed(*live) + "still on battery: the shutdown delay of " + delay +
        (plan.delay_cut ? " (cut from " + std::to_string(settings.SHUTDOWN_DELAY) + " s)"
                        : std::string()) +
        " runs");
  }
  Wait wait = WaitFor(live, std::max<int64_t>(plan.delay, 0) * 1000 + 6000,
                      [&] { return LogCount(*live, kLogSystemShutdown) > 0; });
  if (wait != Wait::kMet) {
    NoteBrokenWait(live, wait, std::string("waiting for \"") + kLogSystemShutdown + "\"");
    return;
  }
  if (live->battery_ms >= 0) {
    live->outcome->shutdown_after =
        static_cast<double>(MonotonicMilliseconds() - live->battery_ms) / 1000;
  }
  if (!settings.LISTEN.empty()) {
    Say("          with LISTEN set, the daemon now waits up to " +
        std::to_string(settings.HOSTSYNC) +
        " s for logged-in secondaries; the rehearsal serves none");
  }
  FollowHook(live, "EXEC_DOWN");
  if (live->outcome->interrupted || live->daemon_ended) return;
  // A secondary never switches the UPS off: what the rehearsed daemon sends the
  // simulated UPS is not what this machine would do, and is not shown.
  bool secondary = IsServedUpsSetting(settings.PORT);
  if (!secondary) {
    Say(Elapsed(*live) + "the UPS is told to switch off (HARD_SHUTDOWN " +
        (settings.HARD_SHUTDOWN ? "on" : "off") + ")");
  }
  wait = WaitFor(live, kSwitchOffLimitMs, [&] { return PathExists(plan.power_record); });
  Refresh(live);  // what the UPS received before the request, complete
  if (!secondary) {
    // No poll follows "System shutdown": the switch-off is what came after the last.
    size_t last_poll = live->letters.find_last_not_of("KS");
    std::string sent =
        live->letters.substr(last_poll == std::string::npos ? 0 : last_poll + 1);
    live->outcome->switch_off = sent;
    Say("          sent to the UPS: " + (sent.empty() ? "nothing" : SpacedLetters(sent)));
    for (const char* error : {kLogHardShutdownFailed, kLogUpsShutdownFailed}) {
      if (LogCount(*live, error) > 0)
        Problem(live, std::string("the daemon logged ") + error);
    }
  }
  if (wait != Wait::kMet) {
    NoteBrokenWait(live, wait, "waiting for the power-off request");
    return;
  }
  std::string request;
  (void)WaitFor(live, 1000, [&] {  // the recorder's line, complete
    return ReadFileBytes(plan.power_record, &request) == 0 &&
           request.find('\n') != std::string::npos;
  });
  size_t offset = 0;
  std::vector<std::string> lines = CompleteLines(request, &offset);
  live->outcome->power_request = lines.empty() ? request : lines.front();
  std::string real = RealPowerCommand(live->outcome->power_request);
  Say(Elapsed(*live) + "the daemon asks for the " +
      (live->outcome->power_request == "reboot" ? "reboot" : "power-off") +
      ": it would run " + real + " (recorded, not run)");
  if (secondary) {
    Say("          once that has worked, this secondary logs out from the primary; it "
        "never switches the UPS off");
  }
  live->outcome->completed = true;
}

void RunSteps(Live* live, const SettingsRecord& settings) {
  RehearsalOutcome* outcome = live->outcome;
  size_t step = 0;
  for (; step < std::size(kSteps); ++step) {
    StepResult result = RunStep(live, kSteps[step]);
    if (result == StepResult::kBroken) return;
    if (result == StepResult::kShutdownFirst) break;
  }
  if (step < std::size(kSteps)) {
    Say("          the shutdown began first: this step and the ones after it are "
        "not rehearsed");
  }
  for (size_t skipped = step; skipped < std::size(kSteps); ++skipped) {
    outcome->skipped_steps.push_back(kSteps[skipped].name);
    if (kSteps[skipped].hook != nullptr) {
      outcome->skipped_hooks.push_back(kSteps[skipped].hook);
    }
  }
  FollowShutdown(live, settings);
}

}  // namespace

void RunTimeline(const RehearsalPlan& plan, const SettingsRecord& settings,
                 HelperProcess* ups, HelperProcess* daemon, RehearsalOutcome* outcome) {
  Live live;
  live.plan = &plan;
  live.ups = ups;
  live.daemon = daemon;
  live.outcome = outcome;
  live.start_ms = MonotonicMilliseconds();
  RunSteps(&live, settings);
  // However the timeline ended: a call made in the background, after its hook had
  // ended, counts as well, and so does one whose hook is not known.
  for (const RehearsedHook& hook : plan.hooks) ReportRecordedCalls(&live, hook);
  ReportRecordedCalls(&live, "a program run by a hook", plan.stray_calls);
}

void EndLeftoverHooks(const RehearsalPlan& plan) {
  for (const RehearsedHook& hook : plan.hooks) {
    if (hook.record.empty() || !hook.run) continue;
    HookRecord record = ReadHookRecord(hook);
    for (size_t i = record.ends.size(); i < record.starts.size(); ++i) {
      KillProcessTree(record.starts[i]);
    }
    if (record.ends.size() < record.starts.size()) {
      KillMarkedProcesses(HookMarkerEntry(hook));
    }
  }
}
