// Opening the UPS port and the byte-level operations on it.
#include "ups/serial_port.h"

#include <cerrno>

#include "config/served_ups.h"
#include "log/event_log.h"
#include "ups/ups_line.h"

UpsPort* Port = nullptr;
EventSemaphore ReplyTimerSem;

static constexpr int kLineSpeed = 2400;
static constexpr int kLongestReadTimeout = 255;  // tenths; only until the last step
static constexpr int kReadTimeout = 5;           // tenths: half a second of silence
static constexpr int kFlushChunk = 1024;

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

int32_t OpenUpsPort(const ByteString& name) {
  if (IsServedUpsSetting(name)) return OpenNetworkLine(name);
  UpsPort* port = new UpsPort{};
  int32_t result = OpenSerialDevice(PortDevicePath(name).CString(), &port->handle);
  if (result != 0) {
    delete port;
    return result;
  }
  result = ReadLineControl(port->handle, &port->dcb);
  if (result == 0) {
    SetReadTimeout(&port->dcb, kLongestReadTimeout);
    MakeLineTransparent(&port->dcb);
    result = WriteLineControl(port->handle, port->dcb);
  }
  if (result != 0) {  // Not a serial device: nothing stays open.
    CloseSerialDevice(port->handle);
    delete port;
    return result;
  }
  Port = port;
  ResetEventSemaphore(&ReplyTimerSem);

  // A driver that refuses the speed or the format keeps its own; that is no failure.
  if (SetLineSpeed(port->handle, &port->dcb, kLineSpeed) == 0) {
    (void)SetCharacterFormat8N1(port->handle, &port->dcb);
  }
  result = RaiseDtrAndRts(port->handle);
  if (result == 0) {
    SetReadTimeout(&port->dcb, kReadTimeout);
    result = WriteLineControl(port->handle, port->dcb);
  }
  port->lastResult = result;
  return result;
}

static int32_t Remember(int32_t result) {
  Port->lastResult = result;
  return result;
}

int32_t PortInputCount(int* count) {
  if (Port == nullptr) return EBADF;
  return Remember(SerialInputCount(Port->handle, count));
}

int32_t FlushPortInput() {
  if (Port == nullptr) return EBADF;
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
  size_t got = 0;
  int32_t result = SerialRead(Port->handle, byte, 1, &got);
  if (result == 0 && got == 0) result = kNoByte;
  return Remember(result);
}
