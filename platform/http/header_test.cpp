// The word-at-a-time checks over header bytes, against a byte-at-a-time reading of the same
// rules, over every length around the word size and every byte value at every position.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/internal/field_bytes.hpp"
#include "platform/http/serve_testing.hpp"
#include "platform/http/socket_testing.hpp"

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

// What a handler sets is written as checked: a name no field may have is left out, a line
// break in a value becomes a space (so that no value can add fields or end the head), on
// both sides of the word size and after the head outgrows its first buffer.
TEST(HeaderBytes, AnswerFieldsAreCheckedAsWritten) {
  const std::string pad(2000, 'p');
  testing::LoopbackServer srv([&](ResponseWriter& w, Request& r) {
    Header& h = w.Header();
    const std::string tail = r.Url.Path == "/big" ? "-after" : "";
    if (!tail.empty()) h.Set("X-Pad", pad);
    h.Add("X-Short" + tail, "ab\r\ncd");
    h.Add("X-Eight" + tail, "abcdefg\r");
    h.Add("X-Long" + tail, "0123456789\nSet-Cookie: evil=1");
    h.Add("X-Tchars!#$%&'*+.^_`|~" + tail, "ok");
    for (const char* bad : {"Bad Name", "Bad:Name", "", "Caf\xc3\xa9", "Del\x7f", "X-A-Long-Name-Ending-In ", "\tX"})
      h.Add(bad, "dropped");
    w.Write("body");
  });
  for (const std::string path : {"/small", "/big"}) {
    SCOPED_TRACE(path);
    const std::string tail = path == "/big" ? "-after" : "";
    testing::LoopbackSocket s(srv.Port());
    ASSERT_TRUE(s.Ok());
    ASSERT_TRUE(s.SendAll("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    const std::string all = s.RecvAll();
    const size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all;
    EXPECT_EQ(all.substr(end + 4), "body");
    std::vector<std::string> lines;
    for (size_t at = 0; at < end;) {
      const size_t eol = all.find("\r\n", at);
      lines.push_back(all.substr(at, eol - at));
      at = eol + 2;
    }
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("X-Short" + tail + ": ab  cd")) << all;
    EXPECT_TRUE(has("X-Eight" + tail + ": abcdefg ")) << all;
    EXPECT_TRUE(has("X-Long" + tail + ": 0123456789 Set-Cookie: evil=1")) << all;
    EXPECT_TRUE(has("X-Tchars!#$%&'*+.^_`|~" + tail + ": ok")) << all;
    EXPECT_EQ(tail.empty(), !has("X-Pad: " + pad));
    for (const std::string& l : lines) {
      EXPECT_EQ(l.find("dropped"), std::string::npos) << l;
      EXPECT_FALSE(l.starts_with("Set-Cookie")) << l;
      EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace platform::http
