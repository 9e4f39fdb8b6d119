// A log line's stamp, and the small number and padding helpers.
#include "log/log_line.h"

#include "platform/platform.h"

ByteString NumberText(int32_t value) {
  // Work in 64 bits so that the magnitude of INT32_MIN fits.
  int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
  char digits[12];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  ByteString text;
  if (value < 0) text += '-';
  while (count > 0) text += digits[--count];
  return text;
}

ByteString PadLeft(const ByteString& text, char fill, size_t width) {
  if (text.size() >= width) return text;
  ByteString padded;
  for (size_t i = text.size(); i < width; ++i) padded += fill;
  return padded + text;
}

static ByteString TwoDigits(int value) { return PadLeft(NumberText(value), '0', 2); }

ByteString DateText() {
  LocalDateTime now = CurrentLocalTime();
  return TwoDigits(now.day) + "/" + TwoDigits(now.month) + "/" +
         PadLeft(NumberText(now.year), '0', 4);
}

ByteString TimeText() {
  LocalDateTime now = CurrentLocalTime();
  return TwoDigits(now.hour) + ":" + TwoDigits(now.minute) + ":" + TwoDigits(now.second);
}

// The stamp and `text`, cut so that the line end always fits and lines never run
// into each other.
static ByteString StampedLine(ByteString line, const ByteString& text) {
  line += ' ';
  size_t room = ByteString::kCapacity - line.size() - 2;
  line += text.view().substr(0, room);
  line += "\r\n";
  return line;
}

ByteString LogLine(const ByteString& text) {
  // The date and the time are two readings of the clock, taken in this order.
  ByteString stamp = DateText();
  stamp += ' ';
  stamp += TimeText();
  return StampedLine(stamp, text);
}

ByteString LogLineAt(const ByteString& text, const LocalDateTime& when) {
  ByteString stamp = TwoDigits(when.day) + "/" + TwoDigits(when.month) + "/" +
                     PadLeft(NumberText(when.year), '0', 4) + " " + TwoDigits(when.hour) +
                     ":" + TwoDigits(when.minute) + ":" + TwoDigits(when.second);
  return StampedLine(stamp, text);
}
