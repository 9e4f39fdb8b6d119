// A text file read as physical lines of at most 255 bytes, through a 64 KiB block
// buffer, with the line counter and error code the configuration parser reports.
#ifndef TERNOX_CONFIG_CONFIG_READER_H_
#define TERNOX_CONFIG_CONFIG_READER_H_

#include <cstdint>
#include <string>

#include "base/byte_string.h"

constexpr int32_t kConfigEndOfFile = 255;
constexpr int32_t kConfigNoSeparator = 254;

// Value normalisation flags in `options`.
enum : uint8_t { kSqueezeBlanks = 1, kUpperCase = 2, kTrimBlanks = 4 };

struct ConfigReader {
  static constexpr int32_t kBufferSize = 65536;

  int file;
  char* buffer;         // kBufferSize bytes, owned
  int32_t bufferPos;    // next unread byte
  int32_t bufferCount;  // unread bytes from bufferPos on
  int32_t ioResult;     // result of the last open, read or close
  int32_t errorCode;    // 0, 255 end of file, 254 no separator, or an I/O error
  int32_t lineNumber;   // lines delivered so far
  uint8_t options;
  ByteString name;        // as opened, for messages
  int64_t bytesRead = 0;  // from the file so far; at most kLargestFile
  bool restUnread = false;  // the file goes on past kLargestFile

  // A larger file is read up to this size; the rest is reported, not read.
  static constexpr int64_t kLargestFile = 1 << 20;
};

// Opens an existing regular file read-only. On success `*reader` is set; on
// failure it is null, nothing stays open, and the error code is returned. A file
// that is not a regular one (a FIFO, a device, a directory) is refused, and
// `*note` (when given) is the console message that says what it is.
int32_t OpenConfigReader(ConfigReader** reader, const ByteString& name,
                         std::string* note = nullptr);
// Closes the file, frees the reader and clears `*reader`.
void CloseConfigReader(ConfigReader** reader);
// 0 and the next line (line end removed), 255 at the end of the file, or the
// error code of a failed read.
int32_t ReadConfigLine(ConfigReader* reader, ByteString* line);
int32_t TakeConfigError(ConfigReader* reader);
int32_t ConfigLineNumber(const ConfigReader* reader);

#endif  // TERNOX_CONFIG_CONFIG_READER_H_
