// The log file's side of a log line: appending it so that lines never run
// together, and saying on standard error when the file cannot be written.
#ifndef TERNOX_LOG_LOG_FILE_H_
#define TERNOX_LOG_LOG_FILE_H_

#include <string>
#include <string_view>

// Appends `line` to the log file at `path`, unless it is refused (LogFileRefusal:
// never through a link, never to a file another user could have chosen). After a line that was cut short (a full
// disk, a size limit), the next line that can be written starts on a line of its
// own. The first failure and the first success after failures each write one
// message on standard error. Callers serialise (DaemonMutex).
void StoreLogLine(const char* path, std::string_view line);

// Why StoreLogLine would refuse the log file at `path` although the system would
// let it be written (anything but a regular file, a symbolic link included;
// another user's file; a directory that others may write, without the sticky
// bit), in the words of its message; empty when it would not. Opens and creates
// nothing.
std::string LogFileRefusal(const char* path);

#endif  // TERNOX_LOG_LOG_FILE_H_
