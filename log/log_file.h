// The log file's side of a log line: appending it so that lines never run
// together, and saying on standard error when the file cannot be written.
#ifndef TERNOX_LOG_LOG_FILE_H_
#define TERNOX_LOG_LOG_FILE_H_

#include <string>
#include <string_view>

// Appends `line` to the log file at `path`. After a line that was cut short (a full
// disk, a size limit), the next line that can be written starts on a line of its
// own. The first failure and the first success after failures each write one
// message on standard error. Callers serialise (DaemonMutex).
void StoreLogLine(const char* path, std::string_view line);

#endif  // TERNOX_LOG_LOG_FILE_H_
