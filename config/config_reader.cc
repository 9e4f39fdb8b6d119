// The buffered line reader. Line ends: CR LF, LF CR, lone CR, lone LF; a two-byte
// line end split between two reads is still one.
#include "config/config_reader.h"

#include <algorithm>
#include <string>

#include "platform/platform.h"

static constexpr char kCR = '\r';
static constexpr char kLF = '\n';

// Linux keeps the case of values: squeeze and trim only.
static constexpr uint8_t kValueOptions = kSqueezeBlanks | kTrimBlanks;

int32_t OpenConfigReader(ConfigReader** reader, const ByteString& name,
                         std::string* note) {
  *reader = nullptr;
  int file = -1;
  std::string not_regular;
  int32_t result = OpenFileForReading(name.CString(), &file, &not_regular);
  if (!not_regular.empty() && note != nullptr) {
    *note = "Config file " + name.str() + " is " + not_regular + ", not a regular file";
  }
  if (result != 0) return result;
  *reader = new ConfigReader{
      file, new char[ConfigReader::kBufferSize], 0, 0, 0, 0, 0, kValueOptions, name};
  return 0;
}

void CloseConfigReader(ConfigReader** reader) {
  if (*reader == nullptr) return;
  CloseFile((*reader)->file);
  delete[](*reader)->buffer;
  delete *reader;
  *reader = nullptr;
}

// Once the size limit is reached: notes whether the file goes on.
static void NoteUnreadRest(ConfigReader* reader) {
  if (reader->restUnread) return;
  char probe = 0;
  size_t count = 0;
  if (ReadFile(reader->file, &probe, 1, &count) != 0 || count == 0) return;
  reader->restUnread = true;
}

// One read into the buffer at `offset`; bufferCount becomes what it brought.
// Past the size limit the file counts as ended.
static int32_t Fill(ConfigReader* reader, int32_t offset, int32_t capacity) {
  int64_t room = ConfigReader::kLargestFile - reader->bytesRead;
  if (room <= 0) {
    NoteUnreadRest(reader);
    reader->ioResult = 0;
    reader->bufferCount = offset;
    return 0;
  }
  size_t count = 0;
  reader->ioResult =
      ReadFile(reader->file, reader->buffer + offset,
               static_cast<size_t>(std::min<int64_t>(capacity, room)), &count);
  reader->bufferCount = reader->ioResult == 0 ? offset + static_cast<int32_t>(count) : 0;
  reader->bytesRead += static_cast<int64_t>(count);
  return reader->ioResult;
}

static bool AtEndOfFile(ConfigReader* reader) {
  if (reader->bufferCount > 0) return false;
  reader->bufferPos = 0;
  // A failed read is not the end; the line read below reads again and reports it.
  return Fill(reader, 0, ConfigReader::kBufferSize) == 0 && reader->bufferCount == 0;
}

static bool IsLineEnd(char c) { return c == kCR || c == kLF; }

static int32_t ReadPhysicalLine(ConfigReader* reader, ByteString* line) {
  reader->ioResult = 0;
  line->clear();
  if (reader->bufferCount == 0) {
    reader->bufferPos = 0;
    if (int32_t error = Fill(reader, 0, ConfigReader::kBufferSize)) return error;
    if (reader->bufferCount == 0) return 0;
  }
  char* buffer = reader->buffer;
  for (;;) {
    while (reader->bufferCount >= 2) {
      char c = buffer[reader->bufferPos];
      char next = buffer[reader->bufferPos + 1];
      if ((c == kCR && next == kLF) || (c == kLF && next == kCR)) {
        reader->bufferPos += 2;
        reader->bufferCount -= 2;
        return 0;
      }
      reader->bufferPos += 1;
      reader->bufferCount -= 1;
      if (IsLineEnd(c)) return 0;
      line->Append(c);  // Past 255 bytes the rest of the line is dropped.
    }
    // One byte left: it may be the first half of a line end. Carry it to the front
    // and read the rest of the file in behind it.
    buffer[0] = buffer[reader->bufferPos];
    reader->bufferPos = 0;
    if (int32_t error = Fill(reader, 1, ConfigReader::kBufferSize - 1)) return error;
    if (reader->bufferCount == 1) {
      if (!IsLineEnd(buffer[0])) line->Append(buffer[0]);
      reader->bufferCount = 0;
      reader->bufferPos = 0;
      return 0;
    }
  }
}

int32_t ReadConfigLine(ConfigReader* reader, ByteString* line) {
  if (AtEndOfFile(reader)) {
    line->clear();
    reader->errorCode = kConfigEndOfFile;
    return kConfigEndOfFile;
  }
  int32_t code = ReadPhysicalLine(reader, line);
  reader->errorCode = code;
  reader->lineNumber += 1;
  return code;
}

int32_t TakeConfigError(ConfigReader* reader) {
  int32_t code = reader->errorCode;
  reader->errorCode = 0;
  return code;
}

int32_t ConfigLineNumber(const ConfigReader* reader) { return reader->lineNumber; }
