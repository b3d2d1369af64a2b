// The library's internal layers, shared by the console path, the log-file code and the
// tests: message rendering, line assembly, the clock, call-site resolution and the
// recovery guard around file operations. The log-file code has headers of its own beside
// this one.
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <source_location>
#include <span>
#include <string_view>
#include <type_traits>

#include "kettrin/buffer/buffer.hpp"
#include "kettrin/hashmap/map.hpp"
#include "scrollan/logging/logging.hpp"

namespace scrollan::logging {

// The clock (clock.cpp).

// The current time shifted by timeOffset; every line and every rotation decision reads it.
Time _time();
// Replaces the wall clock under _time (nullptr restores it). For tests.
void _setClock(Time (*now)());

// A time split into local calendar fields.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};
LocalTime localTime(Time t);
int64_t unixSeconds(Time t);

// A resolved call site: the source path as recorded at build time, where its base name
// starts, and the line (0 when the site is unknown).
struct Location {
  const char* path = "";
  uint32_t len = 0;
  uint32_t base = 0;
  int64_t line = 0;
};

struct CallSite {
  const char* file = nullptr;
  uint32_t line = 0;
  uint32_t column = 0;
  friend bool operator==(const CallSite&, const CallSite&) = default;
};
struct CallSiteHash {
  size_t operator()(const CallSite& s) const {
    uint64_t h = reinterpret_cast<uintptr_t>(s.file) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t{s.line} << 20 | s.column) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

using CallerCache = kettrin::LimitMap<CallSite, Location, CallSiteHash>;
inline constexpr int64_t kCallerCacheLimit = 8192;
CallerCache& callerCache();

// The location of a call site, resolved once and then served from the caller cache.
Location resolveLocation(const std::source_location& site);
// Where the base name of path starts: after its last "/", never counting a leading one.
uint32_t baseNameOffset(std::string_view path);

std::string_view getlevelname(_LEVEL level);

// Appends a decimal integer, zero-padded on the left to width digits and never cut.
void itoa(kettrin::Buffer& buf, int64_t value, int width);

// Operands as text, a space only between two neighbours of which neither is text.
void renderMessage(kettrin::Buffer& buf, std::span<const Arg> args);
// Operands with a space between every two and a newline after the last.
void renderMessageLn(kettrin::Buffer& buf, std::span<const Arg> args);

// One console line, with no level filter and no look at _isConsole.
void fprintln(_FORMAT format, _LEVEL level, const std::source_location& site, std::string_view formatter,
              std::span<const Arg> args);
void _console(std::string_view message, std::string_view tag, _FORMAT format, const std::source_location& site,
              std::string_view formatter);

// A finished line in a buffer from the pool; the caller gives it back with Free.
kettrin::Buffer* getOutBuffer(_FORMAT format, const std::source_location& site, std::string_view message,
                              std::string_view tag, std::string_view formatter);
// output with the time already read.
kettrin::Buffer* outputAt(Time t, _FORMAT format, const std::source_location& site, std::string_view message,
                          std::string_view tag, std::string_view formatter);
kettrin::Buffer* output(_FORMAT format, const std::source_location& site, std::string_view message,
                        std::string_view tag, std::string_view formatter);
kettrin::Buffer* formatmsg(std::string_view message, Time t, const Location* loc, _FORMAT format,
                           std::string_view tag, std::string_view formatter);
void parseAndFormatLog(std::string_view formatter, kettrin::Buffer& out, const kettrin::Buffer& level,
                       const kettrin::Buffer& time, const kettrin::Buffer& file, std::string_view message);

// Writes all of p to standard output in one call (stdout.cpp); the result is deliberately not looked at.
void writeStdout(const char* p, size_t n);

// Prints the current stack trace and a newline to standard output.
void printStackTrace();
// True when the exception being handled unwinds a coroutine or thread that is being torn
// down; swallowing it would abort the process.
bool isForcedUnwind();

// ---------------------------------------------------------------------------------------
// Log files (file.cpp; the rules in rotation.hpp, backups in backup.hpp, the work after a
// rotation in background.hpp)

// Makes the log file's directory and its missing parents; an error only for lack of
// permission.
kettrin::Error mkdirDir(const std::string& dir);

// Runs f; a fault escaping it is stopped here, a stack trace printed, and f's zero result
// returned instead.
template <class F>
auto catchError(F&& f) -> decltype(f()) {
  using R = decltype(f());
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (isForcedUnwind()) throw;
    printStackTrace();
    if constexpr (!std::is_void_v<R>) return R{};
  }
}

}  // namespace scrollan::logging
