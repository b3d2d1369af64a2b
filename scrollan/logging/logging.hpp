// Logging: loggers with levels and a bit set of header fields, writing one line per call to
// standard output (and, once configured, to a log file). A line is assembled in a pooled
// buffer and reaches its destination in a single write, so concurrent callers never mix
// their lines and a steady stream of lines allocates nothing.
//
//   logging::Info("Quarn Start and params:", "port[", port, "]");
//   frameworkLogger->Error("mirel start error:", err);
//
// Operands are joined without separators, except that one space goes between two
// neighbouring operands of which neither is text: "port[", 8080, "]" gives port[8080] and
// 1, 2 gives "1 2". Every entry point records the caller's source location, which the
// FmtLongFile / FmtShortFile header fields print.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <ostream>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kettrin/error.hpp"

namespace scrollan::logging {

using _LEVEL = int8_t;
using _FORMAT = intptr_t;
using _UNIT = int64_t;
using _CUTMODE = intptr_t;
using _MODE_TIME = uint8_t;

inline constexpr _LEVEL LevelAll = 0;
inline constexpr _LEVEL LevelDebug = 1;
inline constexpr _LEVEL LevelInfo = 2;
inline constexpr _LEVEL LevelWarn = 3;
inline constexpr _LEVEL LevelError = 4;
inline constexpr _LEVEL LevelFatal = 5;

inline constexpr _FORMAT FmtDate = 1;
inline constexpr _FORMAT FmtTime = 2;
inline constexpr _FORMAT FmtMicroseconds = 4;
inline constexpr _FORMAT FmtLongFile = 8;
inline constexpr _FORMAT FmtShortFile = 16;
inline constexpr _FORMAT FmtLevel = 32;
// Only as the whole format value: the line is the message alone.
inline constexpr _FORMAT FmtRaw = 64;

inline constexpr _CUTMODE CutByTime = 1;
inline constexpr _CUTMODE CutBySize = 2;

inline constexpr _MODE_TIME ModeHour = 1;
inline constexpr _MODE_TIME ModeDay = 2;
inline constexpr _MODE_TIME ModeMonth = 3;

// The layout that is written directly, without interpreting a template.
inline constexpr std::string_view kDefaultFormatter = "{level}{time} {file}:{message}\n";

// Added (in nanoseconds) to the clock the library reads.
extern std::atomic<int64_t> timeOffset;

// One operand, seen through a small tagged view so that the line can be rendered by
// non-template code without copying the operand. It refers to the operand, which lives
// until the end of the logging call.
struct Arg {
  enum Kind : uint8_t {
    kText,   // p/n: bytes; the only kind that suppresses the separating space
    kError,  // p/n: bytes of an error's text
    kInt,
    kUint,
    kBool,
    kNil,
    kFloat,
    kPtr,
    kOther,  // p: the operand, stream: writes it to an ostream
  };
  Kind kind = kNil;
  const void* p = nullptr;
  union {
    size_t n;
    int64_t i;
    uint64_t u;
    bool b;
    double d;
    void (*stream)(std::ostream&, const void*);
  };
  Arg() : n(0) {}
};

namespace detail {
template <class T>
inline constexpr bool kAlwaysFalse = false;
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
}  // namespace detail

template <class T>
Arg makeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::kText;
    a.p = &v;
    a.n = 1;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::kNil;
  } else if constexpr (std::is_enum_v<D>) {
    return makeArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::kFloat;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
    a.kind = Arg::kText;
    a.p = v;
    a.n = strnlen(v, std::extent_v<D>);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) {
      a.kind = Arg::kNil;
    } else {
      a.kind = Arg::kText;
      a.p = v;
      a.n = std::strlen(v);
    }
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    std::string_view s = v;
    a.kind = Arg::kText;
    a.p = s.data();
    a.n = s.size();
  } else if constexpr (std::is_same_v<D, kettrin::Error>) {
    if (v) {
      a.kind = Arg::kError;
      a.p = v.Text().data();
      a.n = v.Text().size();
    }
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    const char* w = v.what();
    a.kind = Arg::kError;
    a.p = w;
    a.n = std::strlen(w);
  } else if constexpr (std::is_pointer_v<D>) {
    if (v != nullptr) {
      a.kind = Arg::kPtr;
      a.p = (const void*)(v);
    }
  } else if constexpr (detail::Streamable<D>) {
    a.kind = Arg::kOther;
    a.p = &v;
    a.stream = [](std::ostream& os, const void* p) { os << *static_cast<const D*>(p); };
  } else {
    static_assert(detail::kAlwaysFalse<D>, "this operand has no text form for logging");
  }
  return a;
}

// The first operand of a logging call, which also records where the call was made: a
// defaulted argument of the converting constructor is evaluated at the caller.
struct Located {
  template <class T>
  Located(const T& v, const std::source_location& site = std::source_location::current())
      : arg(makeArg(v)), site(site) {}
  Arg arg;
  std::source_location site;
};

// The file side of a logger: the live log file and what rotation needs to know about it.
class fileHandler {
 public:
  std::string _fileDir;
  std::string _fileName;
  int64_t _maxSize = 0;
  std::atomic<int64_t> _fileSize{0};
  _UNIT _unit = 0;
  int _fileHandle = -1;  // the open live file, -1 for none
  _CUTMODE _cutmode = CutByTime;
  int _maxbackup = 0;
  _MODE_TIME _mode = 0;
  bool _gzip = false;
  std::atomic<int64_t> _lastPrint{0};
};

// A logger. Loggers are made once and never destroyed; callers hold plain pointers.
// The fields are set during start-up, before concurrent logging begins.
class Logging {
 public:
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  void SetFormat(_FORMAT format) { _format.store(format, std::memory_order_relaxed); }
  void SetLevel(_LEVEL level) { _level.store(level, std::memory_order_relaxed); }

  template <class... A>
  Logging* Error(Located first, const A&... rest) {
    const Arg args[] = {first.arg, makeArg(rest)...};
    println(LevelError, first.site, args);
    return this;
  }
  Logging* Error(const std::source_location& site = std::source_location::current()) {
    println(LevelError, site, {});
    return this;
  }

  // Level filter, then the file branch, then the console branch.
  void println(_LEVEL level, const std::source_location& site, std::span<const Arg> args);

  // A fresh fileHandler from this logger's file settings.
  std::unique_ptr<fileHandler> newfileHandler() const;

  // Fields are internal to the library (hence the underscores).
  std::atomic<_LEVEL> _level{LevelAll};
  std::atomic<_FORMAT> _format{FmtShortFile | FmtLevel | FmtDate | FmtTime};
  std::unique_ptr<std::shared_mutex> _rwLock;
  std::string _fileDir;
  std::string _fileName;
  int64_t _maxSize = 0;
  _UNIT _unit = 0;
  _CUTMODE _cutmode = CutByTime;
  _MODE_TIME _mode = 0;
  std::unique_ptr<fileHandler> _filehandler;
  std::atomic<bool> _isFileWell{false};
  std::string _formatter{kDefaultFormatter};
  intptr_t _maxBackup = 0;
  std::atomic<bool> _isConsole{true};
  bool _gzip = false;
  int32_t _isTicker = 0;

 private:
  friend Logging* NewLogger();
  Logging() = default;
};

Logging* NewLogger();

// The process-wide default logger behind the package-level entry points.
void SetFormat(_FORMAT format);

void _println(_LEVEL level, const std::source_location& site, std::span<const Arg> args);
Logging* defaultLogger();

template <class... A>
Logging* Debug(Located first, const A&... rest) {
  const Arg args[] = {first.arg, makeArg(rest)...};
  _println(LevelDebug, first.site, args);
  return defaultLogger();
}
inline Logging* Debug(const std::source_location& site = std::source_location::current()) {
  _println(LevelDebug, site, {});
  return defaultLogger();
}

template <class... A>
Logging* Info(Located first, const A&... rest) {
  const Arg args[] = {first.arg, makeArg(rest)...};
  _println(LevelInfo, first.site, args);
  return defaultLogger();
}
inline Logging* Info(const std::source_location& site = std::source_location::current()) {
  _println(LevelInfo, site, {});
  return defaultLogger();
}

template <class... A>
Logging* Error(Located first, const A&... rest) {
  const Arg args[] = {first.arg, makeArg(rest)...};
  _println(LevelError, first.site, args);
  return defaultLogger();
}
inline Logging* Error(const std::source_location& site = std::source_location::current()) {
  _println(LevelError, site, {});
  return defaultLogger();
}

}  // namespace scrollan::logging
