// Stack traces on Windows: the frames from CaptureStackBackTrace, each named by its module
// and, where the debug help library finds one, its symbol.
#include <windows.h>
#include <dbghelp.h>

#include <cstdio>
#include <mutex>

#include "platform/os/stacktrace.hpp"
#include "platform/os/utf16.hpp"

namespace platform::os {

namespace {

std::mutex symMu;  // the debug help library is not safe for concurrent use

// Gives the path of the module holding addr and sets base to its load address; for an address in
// no module, "?" and 0.
std::string moduleOf(void* addr, uintptr_t* base) {
  HMODULE mod = nullptr;
  *base = 0;
  // The lookup takes no reference on the module, so there is no handle to release afterwards.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(addr), &mod))
    return "?";
  *base = reinterpret_cast<uintptr_t>(mod);
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(mod, path, MAX_PATH);
  return n ? Narrow(std::wstring_view(path, n)) : "?";
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[62];
  // The capture itself drops the skipped frames, so the loop below starts at 0. It runs before the
  // lock, so threads wait for each other only while frames are being named.
  USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip < 0 ? 0 : skip), 62, frames, nullptr);
  std::lock_guard lock(symMu);
  // Runs once per process, under symMu. If it fails, the result stays false and each frame is
  // shown by its module offset.
  static bool symbols = [] {
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    return SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  std::string out;
  for (USHORT i = 0; i < n && frames[i] != nullptr; ++i) {
    uintptr_t base = 0;
    std::string line = "\t" + moduleOf(frames[i], &base) + "(";
    // SymFromAddr writes the name past the end of the struct, so the buffer has room for 255
    // characters and a terminator.
    alignas(SYMBOL_INFO) char buf[sizeof(SYMBOL_INFO) + 256];
    auto* sym = reinterpret_cast<SYMBOL_INFO*>(buf);
    sym->SizeOfStruct = sizeof(SYMBOL_INFO);
    sym->MaxNameLen = 255;
    DWORD64 disp = 0;
    char off[64];
    if (symbols && SymFromAddr(GetCurrentProcess(), reinterpret_cast<DWORD64>(frames[i]), &disp, sym)) {
      std::snprintf(off, sizeof off, "+0x%llx", static_cast<unsigned long long>(disp));
      line += std::string(sym->Name, sym->NameLen) + off;
    } else {
      // Without a symbol the offset counts from the module's base: 0x7ff612341050 in a module at
      // 0x7ff612340000 gives +0x1050, which holds wherever the module is loaded.
      std::snprintf(off, sizeof off, "+0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - base));
      line += off;
    }
    std::snprintf(off, sizeof off, ") [%p]\n", frames[i]);
    out += line + off;
  }
  return out;
}

}  // namespace platform::os
