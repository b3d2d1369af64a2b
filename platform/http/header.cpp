#include <cstdint>

#include "platform/http/http.hpp"
#include "platform/http/internal/field_bytes.hpp"

namespace platform::http {

namespace {

using internal::field_bytes::load8;

// Eight ASCII letters at a time to lower case; other bytes (those over 0x7f included) stay.
// Bits 7 of a and z mark bytes at or over 'A' and over 'Z'; with bit 7 cleared first, no sum
// carries into the next byte.
inline uint64_t lower8(uint64_t w) {
  using internal::field_bytes::kHigh, internal::field_bytes::kOnes;
  const uint64_t low = w & ~kHigh;
  const uint64_t a = low + kOnes * (0x80 - 'A'), z = low + kOnes * (0x80 - 'Z' - 1);
  const uint64_t upper = a & ~z & ~w & kHigh;
  return w | (upper >> 2);
}

// Two strings of n bytes each, a word at a time: names are compared on every look-up, and
// most are 10 to 20 bytes.
[[gnu::noinline]] bool foldEqual(const char* x, const char* y, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t u = load8(x + i), v = load8(y + i);
      if (u != v && lower8(u) != lower8(v)) return false;
    }
    // The last word overlaps the one before it when n is not a multiple of eight.
    const uint64_t u = load8(x + n - 8), v = load8(y + n - 8);
    return u == v || lower8(u) == lower8(v);
  }
  for (size_t i = 0; i < n; i++) {
    char c = x[i], d = y[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (c != d) return false;
  }
  return true;
}

// Most names looked for differ in length from most fields: that much is decided here,
// without a call.
inline bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && foldEqual(a.data(), b.data(), a.size());
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) { return sameName(a, b); }

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (sameName(k, name)) return v;
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (sameName(k, name)) out.push_back(v);
  return out;
}

size_t Header::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& f : fields_)
    if (sameName(f.first, name)) ++n;
  return n;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.first, name)) return true;
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
  // Keep the field where it first stood, so that a replaced header does not move.
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!sameName(it->first, name)) {
      ++it;
    } else if (!placed) {
      // Only the value changes: the field keeps the spelling of its name from when it was first
      // added.
      it->second.assign(value);
      placed = true;
      ++it;
    } else {
      // Later duplicates go; erase returns the next element, so the iterator must not be advanced
      // again.
      it = fields_.erase(it);
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

}  // namespace platform::http
