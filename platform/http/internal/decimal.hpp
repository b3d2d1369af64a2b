// Decimal digits of a count written into a caller's buffer, for headers built without a
// string of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::http::internal {

inline std::string_view decimal(uint64_t v, char (&buf)[24]) {
  char* e = buf + sizeof buf;
  char* p = e;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return std::string_view(p, static_cast<size_t>(e - p));
}

}  // namespace platform::http::internal
