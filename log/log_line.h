// A log line: "DD/MM/YYYY HH:MM:SS text" CR LF, and the helpers that write its stamp.
#ifndef TERNOX_LOG_LOG_LINE_H_
#define TERNOX_LOG_LOG_LINE_H_

#include <cstddef>
#include <cstdint>

#include "base/byte_string.h"
#include "platform/platform.h"

// The log line LogEvent writes for `text`, stamp included.
ByteString LogLine(const ByteString& text);
// The same, stamped with `when` instead of the clock's time now.
ByteString LogLineAt(const ByteString& text, const LocalDateTime& when);

ByteString DateText();  // DD/MM/YYYY
ByteString TimeText();  // HH:MM:SS
ByteString NumberText(int32_t value);
ByteString PadLeft(const ByteString& text, char fill, size_t width);

#endif  // TERNOX_LOG_LOG_LINE_H_
