// The Windows side of platform/os/console.hpp. A console window is written in UTF-16
// (WriteConsoleW), so that text in any script shows as it was logged; a file or a pipe gets
// the UTF-8 bytes as they are (WriteFile).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/os/console.hpp"
#include "platform/os/utf16.hpp"

namespace platform::os {

namespace {

struct Stdout {
  HANDLE handle;
  bool console;
  bool stream;
};

// What the current standard output is. Asked again only when the handle changes (a
// redirection with SetStdHandle or the C library's dup2 on descriptor 1), since asking a
// console for its mode costs a call into it.
Stdout stdoutKind() {
  static std::atomic<HANDLE> known{nullptr};
  static std::atomic<int> kind{0};  // bit 1: console, bit 2: stream
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h != known.load(std::memory_order_acquire)) {
    DWORD mode;
    bool console = h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
    bool stream = !console && h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_PIPE;
    kind.store((console ? 1 : 0) | (stream ? 2 : 0), std::memory_order_relaxed);
    known.store(h, std::memory_order_release);
    return Stdout{h, console, stream};
  }
  int k = kind.load(std::memory_order_relaxed);
  return Stdout{h, (k & 1) != 0, (k & 2) != 0};
}

}  // namespace

void WriteStdout(const char* p, size_t n) {
  const Stdout s = stdoutKind();
  if (s.handle == nullptr || s.handle == INVALID_HANDLE_VALUE || n == 0) return;
  if (s.console) {
    std::wstring w = Widen(std::string_view(p, n));
    DWORD len = static_cast<DWORD>(w.size());
    const wchar_t* q = w.data();
    DWORD left = len;
    while (left > 0) {
      DWORD done = 0;
      if (!WriteConsoleW(s.handle, q, left, &done, nullptr) || done == 0) return;
      q += done;
      left -= done;
    }
    return;
  }
  while (n > 0) {
    DWORD done = 0;
    DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!WriteFile(s.handle, p, chunk, &done, nullptr) || done == 0) return;
    p += done;
    n -= done;
  }
}

bool StdoutIsStream() { return stdoutKind().stream; }

}  // namespace platform::os
