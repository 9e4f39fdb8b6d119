// Logging each status reply that is not understood once.
#include "core/unknown_status.h"

#include <cstddef>
#include <string_view>

#include "log/event_log.h"
#include "log/log_texts.h"
#include "ups/protocol.h"

// A UPS that cycles through a few foreign texts is reported once per text; one that
// sends ever new texts gets a line for each, since each is news.
static constexpr size_t kRememberedTexts = 8;

static ByteString Seen[kRememberedTexts];
static size_t SeenCount = 0;
static size_t NextSlot = 0;

void ForgetUnknownStatuses() {
  SeenCount = 0;
  NextSlot = 0;
}

static bool AlreadySeen(const ByteString& text) {
  for (size_t i = 0; i < SeenCount; ++i) {
    if (Seen[i] == text) return true;
  }
  return false;
}

ByteString UnknownStatusText(const ByteString& reply) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kBefore = kLogUnknownStatusBefore;
  static constexpr std::string_view kAfter = kLogUnknownStatusAfter;
  // A long reply is cut, not the end of the text.
  const size_t room = kLongestEventText - kBefore.size() - kAfter.size();
  ByteString text = kBefore;
  for (size_t i = 0; i < reply.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(reply[i]);
    bool control = c < 0x20 || c == 0x7F;
    if (text.size() - kBefore.size() + (control ? 4 : 1) > room) break;
    if (control) {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0x0F];
    } else {
      text += reply[i];
    }
  }
  text += kAfter;
  return text;
}

void NoteStatusReply(const ByteString& reply, const ByteString& text) {
  if (IsStatusReply(reply)) {
    ForgetUnknownStatuses();
    return;
  }
  if (AlreadySeen(text)) return;
  Seen[NextSlot] = text;
  NextSlot = (NextSlot + 1) % kRememberedTexts;
  if (SeenCount < kRememberedTexts) ++SeenCount;
  LogEvent(UnknownStatusText(text));
}
