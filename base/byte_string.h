// The byte string every subsystem passes around: at most 255 bytes, any bytes.
// Building or appending past 255 bytes keeps the first 255 and drops the rest
// without an error; that cut is part of the program's behaviour, not a fault.
#ifndef TERNOX_BASE_BYTE_STRING_H_
#define TERNOX_BASE_BYTE_STRING_H_

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

class ByteString {
 public:
  static constexpr size_t kCapacity = 255;

  ByteString() = default;
  ByteString(std::string_view text) { Append(text); }  // NOLINT: implicit on purpose
  ByteString(const char* text) : ByteString(std::string_view(text)) {}
  ByteString(const std::string& text) : ByteString(std::string_view(text)) {}

  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  const char* data() const { return bytes_; }
  std::string_view view() const { return std::string_view(bytes_, length_); }
  std::string str() const { return std::string(bytes_, length_); }
  char operator[](size_t i) const { return bytes_[i]; }
  char back() const { return bytes_[length_ - 1]; }
  bool full() const { return length_ == kCapacity; }

  void clear() { length_ = 0; }
  // Keeps the first `n` bytes; a larger `n` changes nothing.
  void Truncate(size_t n) {
    if (n < length_) length_ = static_cast<unsigned char>(n);
  }

  ByteString& Append(std::string_view text) {
    size_t room = kCapacity - length_;
    size_t n = text.size() < room ? text.size() : room;
    if (n > 0) std::memcpy(bytes_ + length_, text.data(), n);
    length_ = static_cast<unsigned char>(length_ + n);
    return *this;
  }
  ByteString& Append(char c) {
    if (length_ < kCapacity) bytes_[length_++] = c;
    return *this;
  }
  ByteString& operator+=(std::string_view text) { return Append(text); }
  ByteString& operator+=(const ByteString& text) { return Append(text.view()); }
  ByteString& operator+=(const char* text) { return Append(std::string_view(text)); }
  ByteString& operator+=(const std::string& text) {
    return Append(std::string_view(text));
  }
  ByteString& operator+=(char c) { return Append(c); }

  // NUL-terminated copy for system calls; the string itself may hold NULs.
  std::string CString() const { return std::string(bytes_, strnlen(bytes_, length_)); }
  // The same into `out`, for callers that must not touch the heap.
  void CopyCString(char (&out)[kCapacity + 1]) const {
    size_t n = strnlen(bytes_, length_);
    std::memcpy(out, bytes_, n);
    out[n] = '\0';
  }

  friend bool operator==(const ByteString& a, const ByteString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const ByteString& a, std::string_view b) {
    return a.view() == b;
  }
  friend bool operator==(const ByteString& a, const std::string& b) {
    return a.view() == b;
  }
  friend bool operator==(const ByteString& a, const char* b) {
    return a.view() == std::string_view(b);
  }

 private:
  unsigned char length_ = 0;
  char bytes_[kCapacity] = {};
};

inline ByteString operator+(ByteString a, std::string_view b) { return a.Append(b); }
inline ByteString operator+(ByteString a, const ByteString& b) {
  return a.Append(b.view());
}
inline ByteString operator+(ByteString a, const char* b) { return a.Append(b); }
inline ByteString operator+(ByteString a, const std::string& b) { return a.Append(b); }
inline ByteString operator+(ByteString a, char b) { return a.Append(b); }

#endif  // TERNOX_BASE_BYTE_STRING_H_
