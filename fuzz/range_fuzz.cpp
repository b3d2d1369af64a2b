// The Range header parser and HTTP dates. The first eight bytes are the body's size, the
// rest is the header value (and the date text).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/http/files/files_internal.hpp"

using namespace platform::http::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t raw;
  std::memcpy(&raw, data, 8);
  const int64_t bodySize = static_cast<int64_t>(raw >> 1);  // never negative
  const std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);

  std::vector<ByteRange> ranges;
  if (ParseRange(text, bodySize, &ranges) == RangeStatus::Ok) {
    if (ranges.empty()) std::abort();
    for (const ByteRange& r : ranges) {
      // Every range served must lie inside the body.
      if (r.start < 0 || r.length <= 0 || r.start > bodySize || r.length > bodySize - r.start) std::abort();
    }
  }

  if (auto t = ParseHTTPDate(text)) {
    // What was read back is written in the preferred form, which reads back the same.
    auto again = ParseHTTPDate(FormatHTTPDate(*t));
    if (!again || *again != *t) std::abort();
  }
  return 0;
}
