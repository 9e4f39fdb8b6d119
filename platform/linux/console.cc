// Standard output and standard error: plain writes for the messages that must not
// be lost, and writes that never wait for the daemon's log copies.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/retry.h"
#include "platform/platform.h"

namespace {

// How texts reach one standard stream without waiting.
enum class Route {
  kDirect,          // a regular file or the like: writing never waits for a reader
  kOwnDescription,  // a pipe or terminal, through a non-blocking description of ours
  kSocket,          // sent with MSG_DONTWAIT
  kWhenReady,       // a pipe or terminal that could not be opened again: poll first
};

struct Channel {
  explicit Channel(int descriptor) : fd(descriptor) {}
  int fd;
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  Route route = Route::kDirect;
  int writer = -1;
  bool journal = false;
  std::string rest;  // the part of the last text the stream has not taken yet
};

}  // namespace

// Used under DaemonMutex once the control thread exists (log lines, the shutdown
// notice), before that by the main thread alone.
static Channel output_channel(STDOUT_FILENO);
static Channel error_channel(STDERR_FILENO);

static int WriteAll(int fd, std::string_view text) {
  return WriteFully(fd, text.data(), text.size());
}

static bool NamedByJournalStream(const struct stat& info) {
  std::string value = PlainEnvironmentValue("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  char extra = 0;
  if (std::sscanf(value.c_str(), "%llu:%llu%c", &device, &inode, &extra) != 2)
    return false;
  return device == info.st_dev && inode == info.st_ino;
}

// The pseudo-terminal multiplexer opened again would make a new terminal.
static bool IsTerminalMultiplexer(const struct stat& info) {
  return S_ISCHR(info.st_mode) && major(info.st_rdev) == 5 && minor(info.st_rdev) == 2;
}

static void RouteChannel(Channel* channel, const struct stat& info) {
  if (channel->route == Route::kOwnDescription) close(channel->writer);
  channel->known = true;
  channel->device = info.st_dev;
  channel->inode = info.st_ino;
  channel->journal = NamedByJournalStream(info);
  channel->rest.clear();
  channel->writer = channel->fd;
  if (S_ISSOCK(info.st_mode)) {
    channel->route = Route::kSocket;
    return;
  }
  if (!S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode)) {
    channel->route = Route::kDirect;
    return;
  }
  // The inherited description is shared with other processes: its flags stay as
  // they are, and a description of our own is made non-blocking instead.
  std::string self = "/proc/self/fd/" + std::to_string(channel->fd);
  int own = IsTerminalMultiplexer(info) ? -1 : RetryOnInterrupt([&] {
    return open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (own >= 0) {
    channel->writer = own;
    channel->route = Route::kOwnDescription;
  } else {
    channel->route = Route::kWhenReady;
  }
}

// The channel for `stream`, routed for what the descriptor is now; nullptr when it
// is closed.
static Channel* CurrentChannel(OutputStream stream) {
  Channel* channel = stream == kStandardError ? &error_channel : &output_channel;
  struct stat info;
  if (fstat(channel->fd, &info) != 0) return nullptr;
  if (!channel->known || channel->device != info.st_dev || channel->inode != info.st_ino)
    RouteChannel(channel, info);
  if (stream == kStandardError) {
    Channel* output = CurrentChannel(kStandardOutput);
    if (output != nullptr && output->device == channel->device &&
        output->inode == channel->inode)
      return output;  // one queue, so that a message never lands inside a line
  }
  return channel;
}

// Writes as much of `text` as the stream takes at once; the count written.
static size_t WriteWhatIsTaken(Channel* channel, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    if (channel->route == Route::kWhenReady) {
      pollfd ready{channel->writer, POLLOUT, 0};
      if (poll(&ready, 1, 0) != 1 || (ready.revents & (POLLERR | POLLHUP)) != 0) break;
    }
    const char* data = text.data() + done;
    size_t size = text.size() - done;
    ssize_t n = RetryOnInterrupt([&] {
      return channel->route == Route::kSocket
                 ? send(channel->writer, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                 : write(channel->writer, data, size);
    });
    if (n <= 0) break;  // full (EAGAIN), or gone: what is left waits or is dropped
    done += static_cast<size_t>(n);
  }
  return done;
}

bool WriteWithoutWaiting(OutputStream stream, std::string_view text) {
  Channel* channel = CurrentChannel(stream);
  if (channel == nullptr) return false;
  if (!channel->rest.empty()) {
    channel->rest.erase(0, WriteWhatIsTaken(channel, channel->rest));
    if (!channel->rest.empty()) return false;
  }
  size_t taken = WriteWhatIsTaken(channel, text);
  if (taken == 0 && !text.empty()) return false;
  channel->rest.assign(text.substr(taken));
  return true;
}

bool StreamIsJournal(OutputStream stream) {
  Channel* channel = CurrentChannel(stream);
  return channel != nullptr && channel->journal;
}

void WriteConsole(std::string_view text) {
  // The rest of a log line still waiting goes first, so that nothing runs together.
  Channel* channel = CurrentChannel(kStandardOutput);
  int error = 0;
  if (channel != nullptr && !channel->rest.empty()) {
    error = WriteAll(STDOUT_FILENO, channel->rest);
    channel->rest.clear();
  }
  std::string journal_text;
  if (channel != nullptr && channel->journal) {
    // The journal shows a line with a CR in it as binary data.
    for (char c : text) {
      if (c != '\r') journal_text += c;
    }
    text = journal_text;
  }
  if (error == 0) error = WriteAll(STDOUT_FILENO, text);
  if (error == 0) return;
  std::string message = "ternox: cannot write to standard output: ";
  message += strerror(error);
  message += "\n";
  WriteAll(STDERR_FILENO, message);  // Nothing else is left to report it with.
  ExitProcess(kExitConsoleFailed);
}

void WriteConsoleIgnoringErrors(std::string_view text) {
  (void)WriteWithoutWaiting(kStandardOutput, text);  // The notice must not stall.
}

bool ConsoleIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::string DescribeError(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);  // GNU form: returns the text
}
