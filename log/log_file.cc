// Appending log lines to the log file, with the line break a cut line is owed and
// the messages about a file that cannot be written.
#include "log/log_file.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/byte_string.h"
#include "platform/platform.h"

// Under DaemonMutex once the control thread exists, before that the main thread's.
static bool failing = false;       // the last line could not be stored; told on stderr
static bool line_is_open = false;  // the file `open_file` ends inside a cut line
static FileIdentity open_file;

static bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

static std::string ReasonText(int result, const FileIdentity& identity) {
  switch (result) {
    case kNotRegularFile:
      return std::string("not a regular file but ") + identity.kind;
    case kOwnedByAnotherUser:
      return "it belongs to uid " + std::to_string(identity.owner) +
             ", neither root nor this daemon's user";
    case kDirectoryOpenToOthers:
      return "its directory may be written by group or others and has no sticky bit";
    case kDirectoryOfAnotherUser:
      return "its directory belongs to uid " + std::to_string(identity.owner) +
             ", neither root nor this daemon's user";
    default:
      return DescribeError(result);
  }
}

std::string LogFileRefusal(const char* path) {
  FileIdentity identity;
  int result = ExamineFileForAppending(path, &identity);
  return result == 0 ? std::string() : ReasonText(result, identity);
}

static void TellStandardError(std::string_view text, int priority) {
  std::string message = StreamIsJournal(kStandardError)
                            ? "<" + std::to_string(priority) + ">" + std::string(text)
                            : std::string(text);
  (void)WriteWithoutWaiting(kStandardError, message + "\n");  // Best effort.
}

void StoreLogLine(const char* path, std::string_view line) {
  int handle = -1;
  FileIdentity identity;
  int result = OpenFileForAppending(path, &handle, &identity);
  if (result == 0) {
    // A cut line gets its line end first, whoever cut it; a file this process cannot
    // read is judged by what this process wrote to it.
    bool owes_line_end =
        identity.ends_inside_line ||
        (line_is_open && SameFile(identity, open_file) && identity.size > 0);
    // On the stack: storing a line costs no allocation.
    char buffer[2 + ByteString::kCapacity];
    size_t size = 0;
    if (owes_line_end) {
      buffer[size++] = '\r';
      buffer[size++] = '\n';
    }
    size_t taken = std::min(line.size(), sizeof buffer - size);
    std::memcpy(buffer + size, line.data(), taken);
    std::string_view bytes(buffer, size + taken);
    size_t written = 0;
    result = WriteToFile(handle, bytes, &written);
    CloseFile(handle);
    if (written == bytes.size()) {
      line_is_open = false;
    } else if (written > 0) {
      line_is_open = true;
      open_file = identity;
    }
  }
  if (result != 0 && !failing) {
    failing = true;
    TellStandardError("ternox: cannot write to log file \"" + std::string(path) +
                          "\": " + ReasonText(result, identity),
                      3);
  } else if (result == 0 && failing) {
    failing = false;
    TellStandardError("ternox: log file \"" + std::string(path) + "\" is written again",
                      5);
  }
}
