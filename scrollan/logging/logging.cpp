#include "scrollan/logging/logging.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <streambuf>
#include <typeinfo>
#include <mutex>
#include <shared_mutex>

#include "kettrin/util/stacktrace.hpp"
#include "scrollan/logging/internal.hpp"

namespace scrollan::logging {

// ---------------------------------------------------------------------------------------
// Numbers, tags, operands

void itoa(kettrin::Buffer& buf, int64_t value, int width) {
  char b[20];
  int bp = 19;
  bool neg = value < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The scratch holds 20 characters: the sign, if any, takes one of them.
  int maxWidth = neg ? 19 : 20;
  if (width > maxWidth) width = maxWidth;
  while (u >= 10 || width > 1) {
    --width;
    b[bp--] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  b[bp] = static_cast<char>('0' + u);
  if (neg) b[--bp] = '-';
  buf.Write(b + bp, static_cast<size_t>(20 - bp));
}

std::string_view getlevelname(_LEVEL level) {
  static constexpr std::string_view tags[] = {"ALL", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[FATAL]"};
  if (level < 0 || level > LevelFatal) return {};
  return tags[level];
}

namespace {

// Lets an operand's own operator<< write straight into a line buffer.
class BufferStreambuf : public std::streambuf {
 public:
  explicit BufferStreambuf(kettrin::Buffer& b) : b_(b) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) b_.WriteByte(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    b_.Write(s, static_cast<size_t>(n));
    return n;
  }

 private:
  kettrin::Buffer& b_;
};

void renderArg(kettrin::Buffer& buf, const Arg& a) {
  switch (a.kind) {
    case Arg::kText:
    case Arg::kError:
      buf.Write(a.p, a.n);
      break;
    case Arg::kInt:
      itoa(buf, a.i, 0);
      break;
    case Arg::kUint: {
      char tmp[24];
      auto r = std::to_chars(tmp, tmp + sizeof tmp, a.u);
      buf.Write(tmp, static_cast<size_t>(r.ptr - tmp));
      break;
    }
    case Arg::kBool:
      buf.WriteString(a.b ? "true" : "false");
      break;
    case Arg::kNil:
      buf.WriteString("<nil>");
      break;
    case Arg::kFloat: {
      char tmp[40];
      auto r = std::to_chars(tmp, tmp + sizeof tmp, a.d);
      buf.Write(tmp, static_cast<size_t>(r.ptr - tmp));
      break;
    }
    case Arg::kPtr: {
      char tmp[24] = {'0', 'x'};
      auto r = std::to_chars(tmp + 2, tmp + sizeof tmp, reinterpret_cast<uintptr_t>(a.p), 16);
      buf.Write(tmp, static_cast<size_t>(r.ptr - tmp));
      break;
    }
    case Arg::kOther: {
      BufferStreambuf sb(buf);
      std::ostream os(&sb);
      a.stream(os, a.p);
      break;
    }
  }
}

}  // namespace

void renderMessage(kettrin::Buffer& buf, std::span<const Arg> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i - 1].kind != Arg::kText && args[i].kind != Arg::kText) buf.WriteByte(' ');
    renderArg(buf, args[i]);
  }
}

void renderMessageLn(kettrin::Buffer& buf, std::span<const Arg> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) buf.WriteByte(' ');
    renderArg(buf, args[i]);
  }
  buf.WriteByte('\n');
}

// ---------------------------------------------------------------------------------------
// Call sites

uint32_t baseNameOffset(std::string_view path) {
  for (size_t i = path.size(); i > 1; --i) {
    if (path[i - 1] == '/') return static_cast<uint32_t>(i);
  }
  return 0;
}

CallerCache& callerCache() {
  // Never destroyed: threads may still log while the process exits.
  static CallerCache* cache = new CallerCache(kCallerCacheLimit);
  return *cache;
}

Location resolveLocation(const std::source_location& site) {
  CallSite key{site.file_name(), site.line(), site.column()};
  CallerCache& cache = callerCache();
  if (auto [loc, ok] = cache.Get(key); ok) return loc;
  Location loc;
  const char* file = site.file_name();
  if (file != nullptr && site.line() != 0) {
    std::string_view path(file);
    loc.path = file;
    loc.len = static_cast<uint32_t>(path.size());
    loc.base = baseNameOffset(path);
    loc.line = site.line();
  }
  cache.Put(key, loc);
  return loc;
}

// ---------------------------------------------------------------------------------------
// Line assembly

namespace {

bool isDefaultFormatter(std::string_view f) {
  return f.empty() || (f.size() == kDefaultFormatter.size() &&
                       std::memcmp(f.data(), kDefaultFormatter.data(), kDefaultFormatter.size()) == 0);
}

// Date (with its one following space) and time of day, as the header bits select them.
void writeDateTimeUncached(kettrin::Buffer& b, const LocalTime& lt, bool date, bool time) {
  if (date) {
    itoa(b, lt.year, 4);
    b.WriteByte('/');
    itoa(b, lt.month, 2);
    b.WriteByte('/');
    itoa(b, lt.day, 2);
    b.WriteByte(' ');
  }
  if (time) {
    itoa(b, lt.hour, 2);
    b.WriteByte(':');
    itoa(b, lt.minute, 2);
    b.WriteByte(':');
    itoa(b, lt.second, 2);
  }
}

void writeDateTime(kettrin::Buffer& b, Time t, _FORMAT format) {
  LocalTime lt = localTime(t);
  const bool date = (format & FmtDate) != 0, time = (format & (FmtTime | FmtMicroseconds)) != 0;
  // The text up to the seconds changes once a second: each thread keeps the last it wrote,
  // keyed on the exact second (as the calendar split is) and on which parts it holds. Plain
  // arrays, since a thread-local with a destructor must not end an io thread.
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  thread_local int64_t cachedSec = INT64_MIN;
  thread_local int cachedParts = -1;
  thread_local char cached[48];
  thread_local size_t cachedLen = 0;
  const int parts = (date ? 2 : 0) | (time ? 1 : 0);
  if (sec != cachedSec || parts != cachedParts) {
    kettrin::Buffer text;
    writeDateTimeUncached(text, lt, date, time);
    if (static_cast<size_t>(text.Len()) > sizeof cached) {
      b.WriteString(text.View());
      cachedSec = INT64_MIN;
      cachedParts = -1;
    } else {
      std::memcpy(cached, text.View().data(), text.View().size());
      cachedLen = text.View().size();
      cachedSec = sec;
      cachedParts = parts;
      b.Write(cached, cachedLen);
    }
  } else {
    b.Write(cached, cachedLen);
  }
  if (format & FmtMicroseconds) {
    b.WriteByte('.');
    itoa(b, lt.nanosecond / 1000, 6);
  }
}

void writeLocation(kettrin::Buffer& b, const Location* loc, _FORMAT format) {
  static const Location unknown;
  if (loc == nullptr) loc = &unknown;
  size_t from = (format & FmtShortFile) ? loc->base : 0;
  b.Write(loc->path + from, loc->len - from);
  b.WriteByte(':');
  itoa(b, loc->line, 0);
}

constexpr _FORMAT kTimeBits = FmtDate | FmtTime | FmtMicroseconds;
constexpr _FORMAT kFileBits = FmtLongFile | FmtShortFile;

// Per-thread scratch for the three parts of a templated line; they live for one line and
// no user code runs while they are in use.
struct TemplateParts {
  kettrin::Buffer level, time, file;
};

}  // namespace

kettrin::Buffer* formatmsg(std::string_view message, Time t, const Location* loc, _FORMAT format,
                           std::string_view tag, std::string_view formatter) {
  kettrin::Buffer* b = kettrin::NewBufferByPool();
  if (isDefaultFormatter(formatter)) {
    b->Reserve(48 + message.size() + ((format & kFileBits) && loc != nullptr ? loc->len : 0));
    if (format & FmtLevel) b->WriteString(tag);
    if (format & kTimeBits) {
      writeDateTime(*b, t, format);
      b->WriteByte(' ');
    }
    if (format & kFileBits) {
      writeLocation(*b, loc, format);
      b->WriteByte(' ');
    }
    b->WriteString(message);
    b->WriteByte('\n');
    return b;
  }
  thread_local TemplateParts parts;
  parts.level.Reset();
  parts.time.Reset();
  parts.file.Reset();
  if (format & FmtLevel) parts.level.WriteString(tag);
  if (format & kTimeBits) writeDateTime(parts.time, t, format);
  if (format & kFileBits) writeLocation(parts.file, loc, format);
  parseAndFormatLog(formatter, *b, parts.level, parts.time, parts.file, message);
  return b;
}

namespace {

// Bytes in the UTF-8 sequence that starts at s[i]; an invalid sequence counts as one byte,
// which is then copied as it stands.
size_t utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n <= 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

void parseAndFormatLog(std::string_view formatter, kettrin::Buffer& out, const kettrin::Buffer& level,
                       const kettrin::Buffer& time, const kettrin::Buffer& file, std::string_view message) {
  bool inside = false;
  size_t nameStart = 0;
  for (size_t i = 0; i < formatter.size();) {
    size_t n = utf8Len(formatter, i);
    char c = formatter[i];
    if (!inside) {
      if (c == '{') {
        inside = true;
        nameStart = i + 1;
      } else {
        out.Write(formatter.data() + i, n);
      }
    } else if (c == '}') {
      // Everything since the opening brace, other braces included, is the name.
      std::string_view name = formatter.substr(nameStart, i - nameStart);
      if (name == "level") {
        out.WriteString(level.View());
      } else if (name == "time") {
        out.WriteString(time.View());
      } else if (name == "file") {
        out.WriteString(file.View());
      } else if (name == "message") {
        out.WriteString(message);
      }
      inside = false;
    }
    i += n;
  }
}

kettrin::Buffer* outputAt(Time t, _FORMAT format, const std::source_location& site, std::string_view message,
                          std::string_view tag, std::string_view formatter) {
  if (format & kFileBits) {
    Location loc = resolveLocation(site);
    return formatmsg(message, t, &loc, format, tag, formatter);
  }
  return formatmsg(message, t, nullptr, format, tag, formatter);
}

kettrin::Buffer* output(_FORMAT format, const std::source_location& site, std::string_view message,
                        std::string_view tag, std::string_view formatter) {
  return outputAt(_time(), format, site, message, tag, formatter);
}

kettrin::Buffer* getOutBuffer(_FORMAT format, const std::source_location& site, std::string_view message,
                              std::string_view tag, std::string_view formatter) {
  return output(format, site, message, tag, formatter);
}

void _console(std::string_view message, std::string_view tag, _FORMAT format, const std::source_location& site,
              std::string_view formatter) {
  kettrin::Buffer* b = getOutBuffer(format, site, message, tag, formatter);
  writeStdout(b->Data(), static_cast<size_t>(b->Len()));
  kettrin::Free(b);
}

namespace {

// The message of the line being logged is rendered into a per-thread buffer; an operand
// whose operator<< itself logs finds it busy and uses a pooled one instead.
struct MessageScratch {
  kettrin::Buffer buf;
  bool busy = false;
};

class MessageBuffer {
 public:
  MessageBuffer() {
    thread_local MessageScratch scratch;
    if (!scratch.busy) {
      scratch_ = &scratch;
      scratch.busy = true;
      buf_ = &scratch.buf;
      buf_->Reset();
    } else {
      buf_ = kettrin::NewBufferByPool();
    }
  }
  ~MessageBuffer() {
    if (scratch_ != nullptr) {
      scratch_->busy = false;
    } else {
      kettrin::Free(buf_);
    }
  }
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  kettrin::Buffer& operator*() { return *buf_; }
  kettrin::Buffer* operator->() { return buf_; }

 private:
  MessageScratch* scratch_ = nullptr;
  kettrin::Buffer* buf_ = nullptr;
};

}  // namespace

void fprintln(_FORMAT format, _LEVEL level, const std::source_location& site, std::string_view formatter,
              std::span<const Arg> args) {
  MessageBuffer msg;
  renderMessage(*msg, args);
  std::string_view tag = getlevelname(level);
  if (format == FmtRaw) {
    // The message and its newline need no header, so they go out from the message buffer.
    msg->WriteByte('\n');
    writeStdout(msg->Data(), static_cast<size_t>(msg->Len()));
    return;
  }
  _console(msg->View(), tag, format, site, formatter);
}

// ---------------------------------------------------------------------------------------
// Loggers

void Logging::println(_LEVEL level, const std::source_location& site, std::span<const Arg> args) {
  if (_level.load(std::memory_order_relaxed) > level) return;

  if (_isFileWell.load(std::memory_order_relaxed)) {
    fileHandler* fh = _filehandler.get();
    // One time for the line: its header, its due test and the period it stamps the file
    // with all agree. The file's generation is read first: a rotation after it (by
    // another thread) makes the line's stamp count for nothing, so a line that read the
    // clock before a boundary can never make a file opened after it look a period old.
    uint64_t generation = fh->_generation.load(std::memory_order_acquire);
    Time now = _time();
    checkLiveFile(fh, now);
    if (fh->mustBackUp(now)) {
      backUpResult r = backUp(now);
      if (r.rotated) generation = r.generation;
    }
    writeFileLine(fh, level, site, args, now, generation);
  }

  if (_isConsole.load(std::memory_order_relaxed)) {
    fprintln(_format.load(std::memory_order_relaxed), level, site, _formatter, args);
  }
}

void Logging::writeFileLine(fileHandler* fh, _LEVEL level, const std::source_location& site,
                            std::span<const Arg> args, Time now, uint64_t generation) {
  _FORMAT format = _format.load(std::memory_order_relaxed);
  std::pair<size_t, kettrin::Error> r;
  bool open = true;
  auto write = [&](std::string_view line) {
    std::shared_lock lk(*_rwLock);
    open = fh->_fileHandle != platform::os::kNoFile;
    r = catchError([&] { return fh->write2file(line, now, generation); });
  };
  if (format == FmtRaw) {
    // Every operand separated by a space, unlike the console line.
    MessageBuffer msg;
    renderMessageLn(*msg, args);
    write(msg->View());
  } else {
    kettrin::Buffer* line;
    {
      MessageBuffer msg;
      renderMessage(*msg, args);
      line = outputAt(now, format, site, msg->View(), getlevelname(level), _formatter);
    }
    write(line->View());
    kettrin::Free(line);
  }
  if (!r.second) {
    if (fh->_writeFailing.load(std::memory_order_relaxed)) fh->_writeFailing.store(false, std::memory_order_relaxed);
    return;
  }
  // A file that stops taking lines (a full disk) is reported when it starts failing, not on
  // every line; a missing file has already been reported by the rotation that lost it.
  if (open && !fh->_writeFailing.exchange(true, std::memory_order_relaxed)) {
    const Arg a[] = {makeArg(r.second)};
    fprintln(format, LevelError, std::source_location::current(), {}, a);
  }
}

std::unique_ptr<fileHandler> Logging::newfileHandler() const {
  auto h = std::make_unique<fileHandler>();
  h->_fileDir = _fileDir;
  h->_fileName = _fileName;
  h->_maxSize = _maxSize;
  h->_cutmode = _cutmode;
  h->_unit = _unit;
  h->_maxbackup = static_cast<int>(_maxBackup);
  h->_mode = _mode;
  h->_gzip = _gzip;
  return h;
}

std::shared_ptr<Logging> NewLogger() {
  std::shared_ptr<Logging> l(new Logging());
  l->_rwLock = std::make_unique<std::shared_mutex>();
  l->_filehandler = l->newfileHandler();
  return l;
}

Logging::~Logging() {
  if (_filehandler != nullptr) CloseFile();
}

Logging* defaultLogger() {
  // Never destroyed: threads may still log while the process exits.
  static std::shared_ptr<Logging>* logger = new std::shared_ptr<Logging>(NewLogger());
  return logger->get();
}

void SetFormat(_FORMAT format) { defaultLogger()->SetFormat(format); }

void _println(_LEVEL level, const std::source_location& site, std::span<const Arg> args) {
  defaultLogger()->println(level, site, args);
}

// ---------------------------------------------------------------------------------------
// Recovery guard

void printStackTrace() {
  std::string trace = kettrin::StackTrace(2);
  trace += '\n';
  writeStdout(trace.data(), trace.size());
}

bool isForcedUnwind() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  // Compared by name so that the library needs no coroutine headers.
  return t != nullptr && std::strcmp(t->name(), "N5boost7context6detail13forced_unwindE") == 0;
}

namespace {
// The default logger and the caller cache exist before the program's own start runs.
[[maybe_unused]] const bool initialised = (defaultLogger(), callerCache(), true);
}  // namespace

}  // namespace scrollan::logging
