// The word-at-a-time checks over header bytes, against a byte-at-a-time reading of the same
// rules, over every length around the word size and every byte value at every position.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/http.hpp"
#include "platform/http/internal/field_bytes.hpp"

namespace platform::http {
namespace {

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool foldEqualByBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  return true;
}

bool nameByBytes(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k)
    if (c < '!' || c > '~' || c == ':') return false;
  return true;
}

bool breakByBytes(std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; }

// Lengths from none to past two words, so that the overlapping last word and the short tail
// are both crossed.
constexpr size_t kMaxLen = 19;

TEST(HeaderBytes, EqualFoldAgreesWithBytes) {
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(EqualFold("X-[", "x-{"));  // a byte next to the letters does not fold
  // Every pair of bytes at the first, a middle and the last position.
  for (size_t n = 1; n <= kMaxLen; n++) {
    const std::string base = std::string("Abc-Defg-Hijk-LmnOpQr").substr(0, n);
    for (size_t pos : {size_t{0}, n / 2, n - 1}) {
      std::string a = base, b = base;
      for (int v = 0; v < 256; v++) {
        a[pos] = static_cast<char>(v);
        for (int w = 0; w < 256; w++) {
          b[pos] = static_cast<char>(w);
          ASSERT_EQ(EqualFold(a, b), foldEqualByBytes(a, b)) << "length " << n << " at " << pos << ": " << v << ", " << w;
        }
      }
    }
  }
}

TEST(HeaderBytes, FieldNameAndLineBreakAgreeWithBytes) {
  for (size_t n = 0; n <= kMaxLen; n++) {
    const std::string base = std::string("X-Custom-Field-Name!#$%&'*+.^_`|~").substr(0, n);
    ASSERT_EQ(internal::validFieldName(base), nameByBytes(base)) << "length " << n;
    ASSERT_FALSE(internal::hasLineBreak(base)) << "length " << n;
    for (size_t pos = 0; pos < n; pos++) {
      for (int v = 0; v < 256; v++) {
        std::string k = base;
        k[pos] = static_cast<char>(v);
        ASSERT_EQ(internal::validFieldName(k), nameByBytes(k)) << "length " << n << " at " << pos << " byte " << v;
        ASSERT_EQ(internal::hasLineBreak(k), breakByBytes(k)) << "length " << n << " at " << pos << " byte " << v;
      }
    }
  }
}

}  // namespace
}  // namespace platform::http
