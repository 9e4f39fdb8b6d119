// What the kernel tells of the processes a daemon under test started: its children
// by their role, who holds a socket, and the fields of a process's status.
#ifndef TERNOX_TESTS_PROCESS_WATCH_H_
#define TERNOX_TESTS_PROCESS_WATCH_H_

#include <dirent.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"

// The child the daemon `daemon` started with `word` (the network server's or
// client's); -1 when there is none.
inline pid_t ChildProcessOf(pid_t daemon, const char* word) {
  pid_t found = -1;
  DIR* all = opendir("/proc");
  if (all == nullptr) return -1;
  while (dirent* entry = readdir(all)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::string base = "/proc/" + std::string(entry->d_name);
    std::string stat = ReadWholeFile(base + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::strtol(stat.c_str() + close + 4, nullptr, 10) != daemon) continue;
    std::string command = ReadWholeFile(base + "/cmdline");
    size_t first_end = command.find('\0');
    if (first_end == std::string::npos) continue;
    if (command.compare(first_end + 1, std::string::npos,
                        std::string(word) + std::string(1, '\0')) == 0)
      found = static_cast<pid_t>(pid);
  }
  closedir(all);
  return found;
}

// The network server process the daemon `daemon` started; -1 when there is none.
inline pid_t ServerProcessOf(pid_t daemon) { return ChildProcessOf(daemon, kServerProcessWord); }

// The processes that hold the socket `inode`.
inline std::vector<pid_t> HoldersOf(unsigned long inode) {
  std::vector<pid_t> holders;
  std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* all = opendir("/proc");
  while (dirent* entry = all != nullptr ? readdir(all) : nullptr) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::string fds = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* listing = opendir(fds.c_str());
    while (dirent* fd = listing != nullptr ? readdir(listing) : nullptr) {
      char target[128] = "";
      ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) {
        holders.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
    if (listing != nullptr) closedir(listing);
  }
  if (all != nullptr) closedir(all);
  return holders;
}

// The value of `field` in /proc/PID/status ("Uid", "NoNewPrivs", ...).
inline std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::string value = line.substr(field.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "";
}

// A copy of a helper process's end of its channel with the daemon, taken from the
// running process (pidfd_getfd: root, or the process's own user): what that process
// taken over could send. -1 when the system cannot.
inline int StealChannel(pid_t process) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
  if (pidfd < 0) return -1;
  int channel = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, kServerChannelHandle, 0));
  close(pidfd);
  return channel;
}

#endif  // TERNOX_TESTS_PROCESS_WATCH_H_
