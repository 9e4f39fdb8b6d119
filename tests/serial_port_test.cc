/*
 * Exercises the serial port layer against a simulated UPS: port names, line settings, failed
 * opens, timed reads, input counts and flushing. OpenUpsPort leaves its result in the shared Port,
 * and the read, write, count and flush calls take no handle, so a test has to open the device
 * before using them. Input is awaited through PortInputCount before it is read or flushed, because
 * sent bytes need not have arrived yet.
 */
#include "ups/serial_port.h"
#include "ups/ups_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <termios.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "tests/test_support.h"

namespace {

// The total includes the "." and ".." entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// The number drops by one, so COM10 gives ttyS9. Settings outside COM1 to COM99, or with a
// trailing space, come back unchanged.
TEST(SerialPortTest, DevicePathOfPortSetting) {
  static const struct {
    const char* setting;
    const char* path;
  } kCases[] = {
      {"COM1", "/dev/ttyS0"},   {"com2", "/dev/ttyS1"}, {"Com10", "/dev/ttyS9"},
      {"COM99", "/dev/ttyS98"}, {"COM0", "COM0"},       {"COM100", "COM100"},
      {"COMX", "COMX"},         {"COM", "COM"},         {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"COM1 ", "COM1 "}};
  for (const auto& c : kCases) EXPECT_EQ(PortDevicePath(c.setting), c.path) << c.setting;
}

TEST(SerialPortTest, LineSettingsAfterOpen) {
  SimulatedUps ups;
  ASSERT_EQ(OpenUpsPort(ByteString(ups.device())), 0);
  ASSERT_NE(Port, nullptr);
  termios t;
  ASSERT_EQ(tcgetattr(Port->handle, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT),
            0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  // VTIME counts tenths of a second: with VMIN 0, a read on a silent line gives up after 0.5 s.
  EXPECT_EQ(t.c_cc[VTIME], 5);
  EXPECT_NE(fcntl(Port->handle, F_GETFD) & FD_CLOEXEC, 0);
  // With O_NONBLOCK set, a read would return at once and ignore VTIME.
  EXPECT_EQ(fcntl(Port->handle, F_GETFL) & O_NONBLOCK, 0);
}

TEST(SerialPortTest, FailuresLeaveNothingOpen) {
  ScopedTempDir dir;
  int before = OpenDescriptorCount();
  EXPECT_EQ(OpenUpsPort(ByteString(dir.File("no-such-device"))), ENOENT);
  EXPECT_EQ(Port, nullptr);
  WriteWholeFile(dir.File("plain"), "not a serial device");
  // A plain file can be opened but has no terminal settings, so this failure comes after a
  // descriptor exists; the final count shows it was closed.
  EXPECT_EQ(OpenUpsPort(ByteString(dir.File("plain"))), ENOTTY);
  EXPECT_EQ(Port, nullptr);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(SerialPortTest, ReadTimeoutFlushAndCount) {
  SimulatedUps ups;
  ASSERT_EQ(OpenUpsPort(ByteString(ups.device())), 0);
  char byte = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadPortByte(&byte), kNoByte);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::milliseconds(900));

  ups.Do("send " + std::string(3000, 'x'));
  int count = 0;
  // Flushing before all 3000 bytes are in would let the rest arrive afterwards and spoil the zero
  // count.
  ASSERT_TRUE(WaitUntil([&] { return PortInputCount(&count) == 0 && count == 3000; }));
  EXPECT_EQ(FlushPortInput(), 0);
  EXPECT_EQ(PortInputCount(&count), 0);
  EXPECT_EQ(count, 0);

  ups.Do("send A");
  ASSERT_TRUE(WaitUntil([&] { return PortInputCount(&count) == 0 && count == 1; }));
  EXPECT_EQ(ReadPortByte(&byte), 0);
  EXPECT_EQ(byte, 'A');
  EXPECT_EQ(WritePortBytes("Y", 1), 0);
  EXPECT_TRUE(WaitUntil([&] { return ups.Received() == "Y"; }));
}

TEST(SerialPortTest, BytesReadAheadAreCountedHandedOutAndFlushed) {
  SimulatedUps ups;
  ASSERT_EQ(OpenUpsPort(ByteString(ups.device())), 0);
  ups.Do("send ABC");
  int count = 0;
  ASSERT_TRUE(WaitUntil([&] { return PortInputCount(&count) == 0 && count == 3; }));
  char byte = 0;
  EXPECT_EQ(ReadPortByte(&byte), 0);
  EXPECT_EQ(byte, 'A');
  EXPECT_EQ(PortInputCount(&count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ReadPortByte(&byte), 0);
  EXPECT_EQ(byte, 'B');
  // Only C is left here, and the flush has to drop it even if it was already read ahead into the
  // program.
  EXPECT_EQ(FlushPortInput(), 0);
  EXPECT_EQ(PortInputCount(&count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ReadPortByte(&byte), kNoByte);
}

}  // namespace
