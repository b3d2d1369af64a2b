// Checks over the bytes of header fields, eight at a time: every response runs them over
// each of its fields, and a byte at a time they showed in profiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::http::internal {

namespace field_bytes {

constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Bit 7 set in exactly the bytes of w that are zero, and in those (under 0x80) that are under
// n (1 <= n <= 0x80): sums of bytes with bit 7 cleared never carry into the next byte.
constexpr uint64_t zeroBytes(uint64_t w) { return ~(((w & ~kHigh) + ~kHigh) | w | ~kHigh); }
constexpr uint64_t bytesUnder(uint64_t w, unsigned n) { return ~((w & ~kHigh) + kOnes * (0x80 - n)) & ~w & kHigh; }
constexpr uint64_t bytesEqual(uint64_t w, unsigned char c) { return zeroBytes(w ^ (kOnes * c)); }

// A byte a field name may not hold: one outside visible ASCII, or the colon.
constexpr bool badNameWord(uint64_t w) {
  return ((w & kHigh) | bytesUnder(w, '!') | bytesEqual(w, 0x7f) | bytesEqual(w, ':')) != 0;
}

constexpr bool lineBreakWord(uint64_t w) { return (bytesEqual(w, '\r') | bytesEqual(w, '\n')) != 0; }

constexpr bool badNameByte(unsigned char c) { return c < '!' || c > '~' || c == ':'; }
constexpr bool lineBreakByte(unsigned char c) { return c == '\r' || c == '\n'; }

inline void store8(char* d, uint64_t w) { std::memcpy(d, &w, 8); }

// True when some word (or, under eight bytes, some byte) of s is bad. With copyTo, the bytes
// checked are copied there as they go (within the n bytes from copyTo), so that a caller
// that copies s anyway reads it once.
template <class Word, class Byte>
inline bool anyBad(std::string_view s, Word badWord, Byte badByte, char* copyTo = nullptr) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t w = load8(p + i);
      if (badWord(w)) return true;
      if (copyTo) store8(copyTo + i, w);
    }
    const uint64_t w = load8(p + n - 8);  // the last word may overlap the one before
    if (badWord(w)) return true;
    if (copyTo) store8(copyTo + n - 8, w);
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    if (badByte(static_cast<unsigned char>(p[i]))) return true;
    if (copyTo) copyTo[i] = p[i];
  }
  return false;
}

}  // namespace field_bytes

// A name the header may carry: visible ASCII but the colon, at least one byte.
inline bool validFieldName(std::string_view k) {
  return !k.empty() && !field_bytes::anyBad(k, field_bytes::badNameWord, field_bytes::badNameByte);
}

// True when the value holds a CR or an LF.
inline bool hasLineBreak(std::string_view v) {
  return field_bytes::anyBad(v, field_bytes::lineBreakWord, field_bytes::lineBreakByte);
}

}  // namespace platform::http::internal
