// The network server's process: starting it, its end, and the channel between it
// and the daemon (a socketpair of datagrams that carry handles along).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/linux/retry.h"
#include "platform/linux/spawn.h"
#include "platform/platform.h"

extern char** environ;

// Newer kernels let a socket refuse handles outright (the sender's sendmsg fails
// with EPERM); the C library's headers may not know the option yet.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

// Handles beyond a message's one: room for as many as one message can carry, so
// that none is ever dropped by the kernel (whose drop closes it on the receiver's
// time) and every one is seen and let go by DropReceivedHandle.
constexpr size_t kMostReceivedHandles = 253;  // the kernel's SCM_MAX_FD

int CreateChannel(int* daemon_end, int* server_end) {
  int ends[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return LastError();
  // The daemon takes no handle from its child: where the kernel can, none even
  // reaches it. A kernel without the option leaves it to DropReceivedHandle.
  int off = 0;
  (void)setsockopt(ends[0], SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off);
  // Above the number it gets in the server, so that moving it there is a real
  // copy (which drops close-on-exec) and never a no-op.
  int high = fcntl(ends[1], F_DUPFD_CLOEXEC, kServerChannelHandle + 1);
  int error = high < 0 ? LastError() : 0;
  (void)close(ends[1]);  // a copy of it stays open, or nothing is used at all
  if (error != 0) {
    (void)close(ends[0]);
    return error;
  }
  *daemon_end = ends[0];
  *server_end = high;
  return 0;
}

int StartServerProcess(const char* word, int channel, int* pid, int* ended) {
  *pid = -1;
  *ended = -1;
  std::string name = ExecutablePath();
  if (name.empty()) name = "ternox";
  char* argv[] = {name.data(), const_cast<char*>(word), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_adddup2(&actions, channel, kServerChannelHandle);
  posix_spawnattr_t attributes;
  InitCleanSpawnAttributes(&attributes, 0);
  // The program that runs now, even when its file has been replaced since.
  pid_t child = -1;
  int started =
      posix_spawn(&child, "/proc/self/exe", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return started;
  *pid = child;
  // Without pidfds (Linux before 5.3) the end is seen by the channel's close alone.
  *ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  return 0;
}

int EndServerProcess(int pid, int ended, int64_t limit_ms, int* exit_code) {
  bool gone = false;
  if (ended >= 0) {
    pollfd ready{ended, POLLIN, 0};
    int limit = static_cast<int>(std::clamp<int64_t>(limit_ms, 0, INT_MAX));
    gone = RetryOnInterrupt([&] { return poll(&ready, 1, limit); }) > 0;
  }
  // ESRCH: it ended meanwhile; the wait below collects it either way.
  if (!gone) (void)kill(pid, SIGKILL);
  int status = 0;
  pid_t done = RetryOnInterrupt([&] { return waitpid(pid, &status, 0); });
  int error = done == pid ? 0 : LastError();
  if (ended >= 0) (void)close(ended);  // a pidfd: nothing is lost
  *exit_code = error == 0 ? ExitCodeOf(status) : 0;
  return error;
}

int SendChannelMessage(int channel, std::string_view bytes, int handle, bool wait) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (handle >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &handle, sizeof(int));
  }
  int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  ssize_t sent = RetryOnInterrupt([&] { return sendmsg(channel, &message, flags); });
  if (sent < 0) return LastError();
  return static_cast<size_t>(sent) == bytes.size() ? 0 : EMSGSIZE;
}

int ReceiveChannelMessage(int channel, char* buffer, size_t capacity, bool wait,
                          size_t* size, std::vector<int>* handles) {
  *size = 0;
  handles->clear();
  iovec part{buffer, capacity};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostReceivedHandles)];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  int flags = MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT);
  ssize_t got = RetryOnInterrupt([&] { return recvmsg(channel, &message, flags); });
  if (got < 0) return LastError();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int handle = -1;
      std::memcpy(&handle, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      handles->push_back(handle);
    }
  }
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    for (int handle : *handles) DropReceivedHandle(handle);  // received, never used
    handles->clear();
    return EMSGSIZE;
  }
  *size = static_cast<size_t>(got);
  return 0;
}

int WaitForChannelMessage(int channel, int64_t timeout_ms) {
  pollfd ready{channel, POLLIN, 0};
  int64_t deadline = MonotonicMilliseconds() + std::max<int64_t>(timeout_ms, 0);
  for (;;) {
    int64_t left = std::max<int64_t>(deadline - MonotonicMilliseconds(), 0);
    int got = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (got > 0) return 0;
    if (got < 0 && errno != EINTR) return LastError();
    if (got == 0 && left == 0) return ETIMEDOUT;
    if (got == 0 && MonotonicMilliseconds() >= deadline) return ETIMEDOUT;
  }
}

bool IsChannelHandle(int handle) {
  int type = 0, domain = 0;
  socklen_t length = sizeof type;
  if (getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  length = sizeof domain;
  if (getsockopt(handle, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
  return type == SOCK_SEQPACKET && domain == AF_UNIX;
}

void CloseDescriptorsAbove(int handle) {
  if (close_range(static_cast<unsigned>(handle) + 1, ~0u, 0) == 0) return;
  // An older kernel: every number up to a bound that no descriptor here reaches,
  // since the daemon started this process with none but 0 to 3.
  for (int fd = handle + 1; fd < 1024; ++fd) (void)close(fd);
}

void IgnoreDaemonSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) (void)sigaction(sig, &ignore, nullptr);
}

int CopyHandle(int handle, int* copy) {
  *copy = fcntl(handle, F_DUPFD_CLOEXEC, 0);
  return *copy >= 0 ? 0 : LastError();
}

void DropReceivedHandle(int handle) {
  // A socket that lingers would hold close until its bytes are gone or its time
  // is up; without lingering the kernel finishes it in the background. Anything
  // but a socket refuses the option, and closes at once.
  linger none{0, 0};
  (void)setsockopt(handle, SOL_SOCKET, SO_LINGER, &none, sizeof none);
  (void)close(handle);
}

void CloseChannel(int handle) {
  // What still waits in it would be dropped by the kernel with the last close, and
  // handles among it closed on this thread's time: they are taken and let go first.
  // Bounded, should a live peer go on sending: what the kernel queues is bounded too.
  char buffer[512];
  for (int message = 0; message < 4096; ++message) {
    size_t size = 0;
    std::vector<int> handles;
    int error = ReceiveChannelMessage(handle, buffer, sizeof buffer, false, &size, &handles);
    for (int received : handles) DropReceivedHandle(received);
    if (error == EAGAIN || (error == 0 && size == 0) || (error != 0 && error != EMSGSIZE))
      break;
  }
  // A socket end: the number is free again whatever close says.
  (void)close(handle);
}

int NameThisProcess(const char* name) {
  // Started through /proc/self/exe, the process would otherwise be called "exe".
  if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) return errno;
  return 0;
}
