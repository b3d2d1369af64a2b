/*
 * Converts between UTF-8 and UTF-16 in two passes: the first call only measures, the second writes
 * into a string of that size.
 */
#include <windows.h>

#include "platform/os/utf16.hpp"

namespace platform::os {

namespace {

bool convert(std::string_view s, std::wstring* out, DWORD flags) {
  out->clear();
  // The API rejects a length of 0, so empty input is answered here as a success.
  if (s.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), out->data(), n);
  return true;
}

}  // namespace

// With this flag an invalid sequence makes the measuring call return 0, so the result is false and
// out is left empty.
bool Widen(std::string_view s, std::wstring* out) { return convert(s, out, MB_ERR_INVALID_CHARS); }

std::wstring Widen(std::string_view s) {
  std::wstring out;
  convert(s, &out, 0);
  return out;
}

// An unpaired surrogate becomes U+FFFD; a failed conversion gives an empty string.
std::string Narrow(std::wstring_view s) {
  std::string out;
  if (s.empty()) return out;
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace platform::os
