// The service manager's notification protocol: one datagram of NAME=value lines
// to the Unix socket named by $NOTIFY_SOCKET (a path, or "@" for an abstract name).
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/linux/retry.h"
#include "platform/platform.h"

// The service manager reads "infinity" for this value: no watchdog.
static constexpr char kNoWatchdog[] = "WATCHDOG_USEC=18446744073709551615";

static std::atomic<bool> watchdog_stopped{false};

static void SendState(const std::string& state) {
  std::string path = PlainEnvironmentValue("NOTIFY_SOCKET");
  if (path.empty() || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path[0] == '@') address.sun_path[0] = '\0';
  socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // No service manager listening is no failure of the daemon's: nothing to report.
  (void)RetryOnInterrupt([&] {
    return sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), length);
  });
  close(fd);
}

static uint64_t ReadWatchdogMicroseconds() {
  std::string pid = PlainEnvironmentValue("WATCHDOG_PID");
  if (!pid.empty() && pid != std::to_string(getpid())) return 0;
  std::string usec = PlainEnvironmentValue("WATCHDOG_USEC");
  uint64_t value = 0;
  for (char c : usec) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The watchdog time the service manager gave this process; 0 when none. The
// environment does not change while the daemon runs: read once, not every cycle.
static uint64_t WatchdogMicroseconds() {
  static const uint64_t usec = ReadWatchdogMicroseconds();
  return usec;
}

void NotifyServiceReady() { SendState("READY=1"); }
void NotifyServiceStopping() { SendState("STOPPING=1"); }
void NotifyServiceReloading(bool reloading) {
  SendState(reloading ? "RELOADING=1" : "READY=1");
}

void PetServiceWatchdog() {
  if (WatchdogMicroseconds() != 0 && !watchdog_stopped.load()) SendState("WATCHDOG=1");
}

void ExtendServiceWatchdog(int64_t seconds) {
  uint64_t usec = WatchdogMicroseconds();
  if (usec == 0 || watchdog_stopped.load()) return;
  if (seconds <= 0) {
    SendState(kNoWatchdog);
  } else {
    SendState("WATCHDOG_USEC=" +
              std::to_string(usec + static_cast<uint64_t>(seconds) * 1000000u));
  }
}

void RestoreServiceWatchdog() {
  uint64_t usec = WatchdogMicroseconds();
  if (usec == 0 || watchdog_stopped.load()) return;
  SendState("WATCHDOG_USEC=" + std::to_string(usec) + "\nWATCHDOG=1");
}

void StopServiceWatchdog() {
  if (WatchdogMicroseconds() == 0 || watchdog_stopped.exchange(true)) return;
  SendState(kNoWatchdog);
}
