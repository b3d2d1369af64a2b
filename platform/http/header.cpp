/*
 * Keeps header fields in one vector in the order they arrived, and finds them by a linear scan
 * that ignores ASCII case. Add appends even when the name exists, so Get goes on returning the
 * older value, while Set leaves a single field of that name. Nothing here locks, so threads
 * sharing a Header must coordinate themselves.
 */
#include "platform/http/http.hpp"

namespace platform::http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, whatever the locale; bytes outside ASCII must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
bool sameName(std::string_view a, std::string_view b) { return EqualFold(a, b); }
}  // namespace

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
