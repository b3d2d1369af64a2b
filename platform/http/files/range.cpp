// Range header parsing against a body of known size.
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/http/files/files_internal.hpp"

namespace platform::http::internal {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign; false on anything else or on overflow.
bool parseInt64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
  }
  return true;
}

}  // namespace

RangeStatus ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>* out) {
  out->clear();
  if (s.empty()) return RangeStatus::None;
  constexpr std::string_view kUnit = "bytes=";
  if (!s.starts_with(kUnit)) return RangeStatus::Invalid;
  s.remove_prefix(kUnit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeStatus::Invalid;
      std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
      ByteRange r;
      int64_t i = 0;
      if (start.empty()) {
        // "-N": the last N bytes.
        if (end.empty() || end[0] == '-' || !parseInt64(end, &i) || i < 0) return RangeStatus::Invalid;
        if (i == 0) {
          // The last zero bytes are no bytes at all: nothing to satisfy.
          noOverlap = true;
        } else if (size > 0) {
          if (i > size) i = size;
          r.start = size - i;
          r.length = i;
          out->push_back(r);
        }
        // The last N bytes of an empty body are the whole of it: no range to answer with.
      } else {
        if (!parseInt64(start, &i) || i < 0) return RangeStatus::Invalid;
        if (i >= size) {
          noOverlap = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            int64_t e = 0;
            if (!parseInt64(end, &e) || r.start > e) return RangeStatus::Invalid;
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out->empty()) return RangeStatus::NoOverlap;
  return out->empty() ? RangeStatus::None : RangeStatus::Ok;
}

}  // namespace platform::http::internal
