// The daemon's signal handlers: they only record what arrived.
#include <signal.h>

#include <atomic>

#include "platform/platform.h"

static std::atomic<int> reload_requested{0};
static std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from signal handlers");

static void RecordSignal(int number) {
  if (number == SIGHUP) {
    reload_requested.store(1);
  } else {
    stop_signal.store(number);
  }
}

void CatchDaemonSignals() {
  struct sigaction action {};
  action.sa_handler = RecordSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // The code these interrupt need not see EINTR.
  for (int number : {SIGHUP, SIGTERM, SIGINT}) {
    (void)sigaction(number, &action, nullptr);  // Cannot fail for these signals.
  }
}

int TakeDaemonSignals(const char** stop_name) {
  int taken = 0;
  if (reload_requested.exchange(0) != 0) taken |= kSignalReload;
  int stop = stop_signal.exchange(0);
  if (stop != 0) {
    taken |= kSignalStop;
    *stop_name = stop == SIGINT ? "SIGINT" : "SIGTERM";
  }
  return taken;
}
