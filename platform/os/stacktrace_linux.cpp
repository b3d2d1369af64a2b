/*
 * Captures up to 64 return addresses, has backtrace_symbols describe them, and rewrites each
 * description with a readable C++ name where one can be had.
 */
#include "platform/os/stacktrace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace platform::os {

namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; demangle the middle part.
std::string pretty(const char* sym) {
  const char* open = std::strchr(sym, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  // Without a name before the offset, as in "app(+0x1f) [0x4011]", there is nothing to demangle
  // and the text stays as it is.
  if (open == nullptr || plus == nullptr || plus == open + 1) return sym;
  std::string mangled(open + 1, plus);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return sym;
  // "app(_Z3foov+0x1f) [0x4011]" becomes "app(foo()+0x1f) [0x4011]".
  std::string out(sym, open + 1);
  out += demangled;
  out += plus;
  std::free(demangled);
  return out;
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    out += "\t";
    out += syms ? pretty(syms[i]) : std::string("?");
    out += "\n";
  }
  // The strings lie in the one block that holds the array, so a single free releases them all.
  std::free(syms);
  return out;
}

}  // namespace platform::os
