// Logging: loggers with levels and a bit set of header fields, writing one line per call to
// standard output (and, once configured, to a log file). A line is assembled in a pooled
// buffer and reaches its destination in a single write, so concurrent callers never mix
// their lines and a steady stream of lines allocates nothing.
//
//   logging::Info("Quarn Start and params:", "port[", port, "]");
//   frameworkLogger->Error("mirel start error:", err);
//
// Every logger has Debug, Info, Warn, Error and Fatal, as the package has for the default one.
//
// Operands are joined without separators, except that one space goes between two
// neighbouring operands of which neither is text: "port[", 8080, "]" gives port[8080] and
// 1, 2 gives "1 2". Every entry point records the caller's source location, which the
// FmtLongFile / FmtShortFile header fields print.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include <version>

// Every entry point records its caller with std::source_location; compilers without it
// (clang 14, or a standard below C++20) would fail further down with less to go on.
#if !defined(__cpp_lib_source_location)
#error "quarn needs C++20 with std::source_location: g++ 12 or clang 16 (or newer), -std=c++20"
#endif

#include "kettrin/error.hpp"
#include "platform/os/file.hpp"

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

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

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
  Located(const T& v, const std::source_location& at = std::source_location::current())
      : arg(makeArg(v)), site(at) {}
  Arg arg;
  std::source_location site;
};

// Multipliers of a size limit.
inline constexpr _UNIT B = 1;
inline constexpr _UNIT KB = 1024;
inline constexpr _UNIT MB = 1024 * KB;
inline constexpr _UNIT GB = 1024 * MB;

// The file side of a logger: the live log file and what rotation needs to know about it.
// Writers hold the read side of the logger's _rwLock around write2file; close, rename and
// openFileHandler run under the write side (or before the handler is published).
class fileHandler {
 public:
  fileHandler() = default;
  fileHandler(const fileHandler&) = delete;
  fileHandler& operator=(const fileHandler&) = delete;
  ~fileHandler() { close(); }

  // Creates the directory if missing, opens the live file for appending and loads its
  // size and modification time.
  kettrin::Error openFileHandler();
  // Writes one line, whole or not at all; returns the bytes written. at is the line's
  // time, which its due test saw while the file was in the given generation.
  std::pair<size_t, kettrin::Error> write2file(std::string_view bytes);
  std::pair<size_t, kettrin::Error> write2file(std::string_view bytes, Time at, uint64_t generation);
  void addFileSize(int64_t n) { _fileSize.fetch_add(n, std::memory_order_relaxed); }
  // Whether the live file is due for rotation (for a line at the time at); lock-free, run
  // on every line.
  bool mustBackUp() const;
  bool mustBackUp(Time at) const;
  kettrin::Error close();
  // Moves the live file to a free backup name and queues its compression and pruning.
  std::pair<std::string, kettrin::Error> rename();
  // Whether the open file is still the one at its path (not removed or replaced).
  bool stillAtPath() const;
  std::string path() const;

  std::string _fileDir;
  std::string _fileName;
  int64_t _maxSize = 0;
  std::atomic<int64_t> _fileSize{0};
  _UNIT _unit = 0;
  platform::os::File _fileHandle = platform::os::kNoFile;  // the open live file (none once closed)
  _CUTMODE _cutmode = CutByTime;
  int _maxbackup = 0;
  _MODE_TIME _mode = 0;
  bool _gzip = false;
  std::atomic<int64_t> _lastPrint{0};
  // Set while writes fail, so that a failing file (a full disk) is reported once per run
  // of failures instead of once per line.
  std::atomic<bool> _writeFailing{false};
  // Set after a rotation failed: the next line tries again, and the last-write time (the
  // backup's stamp) stays that of the lines the backup is meant for.
  std::atomic<bool> _retry{false};
  // Counts the files opened at the path: a line whose due test saw an earlier one raced a
  // rotation, and its time says nothing about the file it lands in.
  std::atomic<uint64_t> _generation{0};
  // The identity of the open file, to notice that its name now leads elsewhere.
  platform::os::FileId _fileId;
  // Logger-clock time (ns) from which the next line looks whether the file is still there.
  std::atomic<int64_t> _nextCheck{0};
  // How long closing waits for this file's compression and pruning.
  std::chrono::milliseconds _finishWait{std::chrono::seconds(10)};
  std::mutex _writeMu;
};

// Everything SetOption sets at once. A FileDir and FileName both empty mean no log file.
struct Option {
  _LEVEL Level = LevelAll;
  _FORMAT Format = FmtShortFile | FmtLevel | FmtDate | FmtTime;
  std::string Formatter{kDefaultFormatter};
  bool Console = true;
  std::string FileDir;
  std::string FileName;
  _CUTMODE CutMode = CutByTime;
  _MODE_TIME Mode = ModeDay;  // with CutByTime
  int64_t MaxSize = 0;        // with CutBySize, in units of Unit
  _UNIT Unit = MB;
  int MaxBackup = 0;  // backups kept; 0 or less keeps all
  bool Gzip = false;
  // How long CloseFile, and the end of the process, wait for compression and pruning
  // still queued for the file.
  std::chrono::milliseconds FinishWait{std::chrono::seconds(10)};
};

// A logger, shared by whoever holds it (NewLogger): the last holder to let go closes its
// log file. The default logger lives as long as the process. The fields are set during
// start-up, before concurrent logging begins.
class Logging {
 public:
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;
  ~Logging();

  void SetFormat(_FORMAT format) { _format.store(format, std::memory_order_relaxed); }
  void SetLevel(_LEVEL level) { _level.store(level, std::memory_order_relaxed); }

  // One message at the level through this logger; Fatal writes at LevelFatal and returns.
  template <class... A>
  Logging* Debug(Located first, const A&... rest) {
    return at(LevelDebug, first, rest...);
  }
  Logging* Debug(const std::source_location& site = std::source_location::current()) {
    return at(LevelDebug, site);
  }
  template <class... A>
  Logging* Info(Located first, const A&... rest) {
    return at(LevelInfo, first, rest...);
  }
  Logging* Info(const std::source_location& site = std::source_location::current()) {
    return at(LevelInfo, site);
  }
  template <class... A>
  Logging* Warn(Located first, const A&... rest) {
    return at(LevelWarn, first, rest...);
  }
  Logging* Warn(const std::source_location& site = std::source_location::current()) {
    return at(LevelWarn, site);
  }
  template <class... A>
  Logging* Error(Located first, const A&... rest) {
    return at(LevelError, first, rest...);
  }
  Logging* Error(const std::source_location& site = std::source_location::current()) {
    return at(LevelError, site);
  }
  template <class... A>
  Logging* Fatal(Located first, const A&... rest) {
    return at(LevelFatal, first, rest...);
  }
  Logging* Fatal(const std::source_location& site = std::source_location::current()) {
    return at(LevelFatal, site);
  }

  // Log file settings. Each one checks its settings first and returns an error, changing
  // nothing, when they cannot work: an empty directory or file name, a size limit that is
  // not positive, a period other than ModeHour, ModeDay or ModeMonth, or a file that cannot
  // be opened. Otherwise the file is open when it returns and replaces (and closes) the
  // previous one. These are start-up settings: call them before concurrent logging begins.
  //
  // A file rotated when it reaches maxSize * unit bytes, to fileName's base + "_1", "_2", ...
  kettrin::Error SetRollingFile(std::string fileDir, std::string fileName, int64_t maxSize, _UNIT unit);
  // A file rotated when a line arrives on a later day than the last one, to base + "_YYYYMMDD".
  kettrin::Error SetRollingDaily(std::string fileDir, std::string fileName);
  // A file rotated by ModeHour, ModeDay or ModeMonth.
  kettrin::Error SetRollingByTime(std::string fileDir, std::string fileName, _MODE_TIME mode);
  // SetRollingFile, keeping only the newest maxBackup backups (0 or less keeps all).
  kettrin::Error SetRollingFileLoop(std::string fileDir, std::string fileName, int64_t maxSize, _UNIT unit,
                                    int maxBackup);
  // Compress each backup to a .gz file (off the logging path). Turned on, it also
  // compresses the backups of the open file that an earlier run left uncompressed.
  void SetGzipOn(bool on);
  // How long CloseFile, and the end of the process, wait for the compression and pruning
  // still queued (10 seconds unless set). Backups left undone are finished by the next
  // run that opens the file with compression on.
  void SetFinishWait(std::chrono::milliseconds wait);
  // Level, format, template, console and file settings in one go; nothing changes when
  // the settings are refused.
  kettrin::Error SetOption(const Option& option);
  // Stops writing to the log file and closes it, then waits (up to the finish wait) for its
  // backups' compression and pruning; returns the error of the close.
  kettrin::Error CloseFile();
  // The line template: "{level}", "{time}", "{file}" and "{message}" placeholders.
  void SetFormatter(std::string formatter);
  void SetConsole(bool on) { _isConsole.store(on, std::memory_order_relaxed); }

  // Level filter, then the file branch, then the console branch.
  void println(_LEVEL level, const std::source_location& site, std::span<const Arg> args);

  // A fresh fileHandler from this logger's file settings.
  std::unique_ptr<fileHandler> newfileHandler() const;

  struct backUpResult {
    std::string name;             // the backup's name, once chosen
    kettrin::Error err;           // of the close or the rename
    kettrin::Error openErr;       // of the reopen
    bool rotated = false;         // this call opened a new live file
    uint64_t generation = 0;      // that file's generation
  };
  // Rotates the live file under the write side of _rwLock, if it is still due (for a line
  // at the time now).
  backUpResult backUp();
  backUpResult backUp(Time now);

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
  friend std::shared_ptr<Logging> NewLogger();
  Logging() = default;
  template <class... A>
  Logging* at(_LEVEL level, const Located& first, const A&... rest) {
    const Arg args[] = {first.arg, makeArg(rest)...};
    println(level, first.site, args);
    return this;
  }
  Logging* at(_LEVEL level, const std::source_location& site) {
    println(level, site, {});
    return this;
  }
  kettrin::Error setFile(const Option& o);
  void writeFileLine(fileHandler* fh, _LEVEL level, const std::source_location& site, std::span<const Arg> args,
                     Time now, uint64_t generation);
  void startPeriod(fileHandler* fh, Time now);
  // At most once a second: reopens the file when its name no longer leads to it.
  void checkLiveFile(fileHandler* fh, Time now);
  std::chrono::milliseconds _finishWait{std::chrono::seconds(10)};
  // Handlers replaced by a new file setting; kept so that a line still on its way through
  // an old handler never touches freed memory.
  std::vector<std::unique_ptr<fileHandler>> _retired;
};

std::shared_ptr<Logging> NewLogger();

// The process-wide default logger behind the package-level entry points.
void SetFormat(_FORMAT format);

// File settings of the default logger; see the methods of the same names.
kettrin::Error SetRollingFile(std::string fileDir, std::string fileName, int64_t maxSize, _UNIT unit);
kettrin::Error SetRollingDaily(std::string fileDir, std::string fileName);
kettrin::Error SetRollingByTime(std::string fileDir, std::string fileName, _MODE_TIME mode);
kettrin::Error SetRollingFileLoop(std::string fileDir, std::string fileName, int64_t maxSize, _UNIT unit,
                                  int maxBackup);
void SetGzipOn(bool on);
kettrin::Error SetOption(const Option& option);
kettrin::Error CloseFile();
void SetFormatter(std::string formatter);
void SetLevel(_LEVEL level);
void SetConsole(bool on);

void _println(_LEVEL level, const std::source_location& site, std::span<const Arg> args);
Logging* defaultLogger();

// One message at the level through the default logger; the entry points below name it.
template <_LEVEL Level, class... A>
Logging* logDefault(const std::source_location& site, const Arg* first, const A&... rest) {
  if (first == nullptr) {
    _println(Level, site, {});
  } else {
    const Arg args[] = {*first, makeArg(rest)...};
    _println(Level, site, args);
  }
  return defaultLogger();
}

template <class... A>
Logging* Debug(Located first, const A&... rest) {
  return logDefault<LevelDebug>(first.site, &first.arg, rest...);
}
inline Logging* Debug(const std::source_location& site = std::source_location::current()) {
  return logDefault<LevelDebug>(site, nullptr);
}

template <class... A>
Logging* Info(Located first, const A&... rest) {
  return logDefault<LevelInfo>(first.site, &first.arg, rest...);
}
inline Logging* Info(const std::source_location& site = std::source_location::current()) {
  return logDefault<LevelInfo>(site, nullptr);
}

template <class... A>
Logging* Warn(Located first, const A&... rest) {
  return logDefault<LevelWarn>(first.site, &first.arg, rest...);
}
inline Logging* Warn(const std::source_location& site = std::source_location::current()) {
  return logDefault<LevelWarn>(site, nullptr);
}

template <class... A>
Logging* Error(Located first, const A&... rest) {
  return logDefault<LevelError>(first.site, &first.arg, rest...);
}
inline Logging* Error(const std::source_location& site = std::source_location::current()) {
  return logDefault<LevelError>(site, nullptr);
}

// Writes at LevelFatal and returns: it does not end the process.
template <class... A>
Logging* Fatal(Located first, const A&... rest) {
  return logDefault<LevelFatal>(first.site, &first.arg, rest...);
}
inline Logging* Fatal(const std::source_location& site = std::source_location::current()) {
  return logDefault<LevelFatal>(site, nullptr);
}

}  // namespace scrollan::logging
