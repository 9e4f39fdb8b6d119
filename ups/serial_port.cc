// Opening the UPS port and the byte-level operations on it.
#include "ups/serial_port.h"

#include <cerrno>

#include "log/event_log.h"
#include "log/log_texts.h"
#include "ups/ups_line.h"

UpsPort* Port = nullptr;

static constexpr int kLineSpeed = 2400;
static constexpr int kLongestReadTimeout = 255;  // tenths; only until the last step
static constexpr int kReadTimeout = 5;           // tenths: half a second of silence
static constexpr int kFlushChunk = 1024;
// Longer than any reply line with its line end.
static constexpr size_t kReadAhead = 512;

ByteString PortDevicePath(const ByteString& name) {
  std::string_view text = name.view();
  bool com = text.size() >= 4 && text.size() <= 5 && (text[0] | 0x20) == 'c' &&
             (text[1] | 0x20) == 'o' && (text[2] | 0x20) == 'm';
  if (!com) return name;
  int number = 0;
  for (char c : text.substr(3)) {
    if (c < '0' || c > '9') return name;
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > 99) return name;
  return ByteString("/dev/ttyS") + NumberText(number - 1);
}

// Storage of *Port; the port is reopened into it after a hang-up.
static UpsPort OpenPort;
// The PORT value of the last open that worked, and whether its device was lost.
static ByteString OpenedName;
static bool PortLost = false;
// Bytes one driver read brought beyond the one asked for.
static char ReadAhead[kReadAhead];
static size_t ReadAheadAt = 0;
static size_t ReadAheadEnd = 0;

int32_t OpenSerialPort(const ByteString& name) {
  UpsPort port{};
  int32_t result = OpenSerialDevice(PortDevicePath(name).CString(), &port.handle);
  if (result != 0) return result;
  result = ReadLineControl(port.handle, &port.dcb);
  if (result == 0) {
    SetReadTimeout(&port.dcb, kLongestReadTimeout);
    MakeLineTransparent(&port.dcb);
    result = WriteLineControl(port.handle, port.dcb);
  }
  if (result != 0) {  // Not a serial device: nothing stays open.
    CloseSerialDevice(port.handle);
    return result;
  }
  OpenPort = port;
  Port = &OpenPort;
  ReadAheadAt = ReadAheadEnd = 0;

  // A driver that refuses the speed or the format keeps its own; that is no failure.
  if (SetLineSpeed(Port->handle, &Port->dcb, kLineSpeed) == 0) {
    (void)SetCharacterFormat8N1(Port->handle, &Port->dcb);
  }
  result = RaiseDtrAndRts(Port->handle);
  if (result == 0) {
    SetReadTimeout(&Port->dcb, kReadTimeout);
    result = WriteLineControl(Port->handle, Port->dcb);
  }
  if (result != 0) {  // Opened but not set up: nothing of it stays open.
    CloseSerialDevice(Port->handle);
    Port = nullptr;
    return result;
  }
  UpsLine = &kSerialLine;
  OpenedName = name;
  PortLost = false;
  return 0;
}

static bool DeviceGone(int32_t result) {
  return result == EIO || result == ENXIO || result == ENODEV;
}

static int32_t Remember(int32_t result) {
  if (DeviceGone(result)) {
    // The descriptor is dead for good (a hung-up terminal stays hung up): the
    // device can only come back through a new open.
    CloseSerialDevice(Port->handle);
    Port = nullptr;
    PortLost = true;
    ReadAheadAt = ReadAheadEnd = 0;
    LogEvent(PortGoneText(OpenedName.view(), result));
  }
  return result;
}

int32_t ReopenLostUpsPort() {
  if (!PortLost) return Port != nullptr ? 0 : EBADF;
  // Tried again at the next contact poll when it fails.
  int32_t result = OpenSerialPort(OpenedName);
  if (result == 0) LogEvent(PortOpenAgainText(OpenedName.view()));
  return result;
}

void CloseSerialPort() {
  if (Port != nullptr) CloseSerialDevice(Port->handle);
  Port = nullptr;
  PortLost = false;
  ReadAheadAt = ReadAheadEnd = 0;
}

void RetryUpsPortLater(const ByteString& name) {
  UpsLine = &kSerialLine;
  OpenedName = name;
  PortLost = true;
}

int32_t PortInputCount(int* count) {
  if (Port == nullptr) return EBADF;
  int waiting = 0;
  int32_t result = Remember(SerialInputCount(Port->handle, &waiting));
  if (result == 0) *count = waiting + static_cast<int>(ReadAheadEnd - ReadAheadAt);
  return result;
}

int32_t FlushPortInput() {
  if (Port == nullptr) return EBADF;
  ReadAheadAt = ReadAheadEnd = 0;
  char scratch[kFlushChunk];
  for (;;) {
    int waiting = 0;
    int32_t result = PortInputCount(&waiting);
    if (result != 0 || waiting == 0) return result;
    size_t wanted = waiting < kFlushChunk ? static_cast<size_t>(waiting) : kFlushChunk;
    size_t got = 0;
    result = Remember(SerialRead(Port->handle, scratch, wanted, &got));
    if (result != 0) return result;
  }
}

int32_t WritePortBytes(const char* bytes, size_t count) {
  if (Port == nullptr) return EBADF;
  return Remember(SerialWrite(Port->handle, bytes, count));
}

int32_t ReadPortByte(char* byte) {
  if (Port == nullptr) return EBADF;
  if (ReadAheadAt == ReadAheadEnd) {
    size_t got = 0;
    int32_t result = Remember(SerialRead(Port->handle, ReadAhead, kReadAhead, &got));
    if (result != 0) return result;
    if (got == 0) return Remember(kNoByte);
    ReadAheadAt = 0;
    ReadAheadEnd = got;
  }
  *byte = ReadAhead[ReadAheadAt++];
  return Remember(0);
}
