// The file side of a logger: opening the live file, counting what is written to it,
// rotating it to a backup name, and the background work that follows a rotation
// (compression, then pruning), which never runs on a logging thread.
#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "scrollan/logging/internal.hpp"
#include "scrollan/logging/logging.hpp"

namespace scrollan::logging {

using kettrin::ErrnoError;

namespace {

int64_t unixSeconds(Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1000000000;
  if (ns % 1000000000 < 0) --s;
  return s;
}

std::tm localTm(int64_t unixSec) {
  std::time_t tt = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) tm = std::tm{};
  return tm;
}

// A library failure, printed whatever the logger's level and console setting say; the
// location a header shows is the reporting statement's.
void report(_FORMAT format, const kettrin::Error& err, const std::source_location& site = std::source_location::current()) {
  const Arg args[] = {makeArg(err)};
  fprintln(format, LevelError, site, {}, args);
}

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

std::string joinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool isTaken(const std::string& dir, const std::string& name, bool compress) {
  std::string p = joinPath(dir, name);
  return isFileExist(p) || (compress && isFileExist(p + ".gz"));
}

// Moves from to to without ever replacing a file already at to, so that a backup name
// taken behind our back fails the rotation instead of destroying that file.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: the name was checked free just before.
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Periods and names

bool isCurrentTime(_MODE_TIME mode, int64_t lastWrite) {
  if (mode != ModeHour && mode != ModeDay && mode != ModeMonth) return false;
  int64_t now = unixSeconds(_time());
  // The period changes rarely, so each thread keeps the bounds of the one it saw last and
  // computes the calendar only when now falls outside them.
  struct Period {
    _MODE_TIME mode = 0;
    int64_t start = 0;
    int64_t end = 0;
  };
  thread_local Period p;
  if (p.mode != mode || now < p.start || now >= p.end) {
    std::tm tm = localTm(now);
    if (mode == ModeHour) {
      p.start = now - tm.tm_min * 60 - tm.tm_sec;
      p.end = p.start + 3600;
    } else {
      std::tm s{};
      s.tm_year = tm.tm_year;
      s.tm_mon = tm.tm_mon;
      s.tm_mday = mode == ModeMonth ? 1 : tm.tm_mday;
      s.tm_isdst = -1;
      std::tm e = s;
      p.start = static_cast<int64_t>(std::mktime(&s));
      if (mode == ModeMonth) {
        e.tm_mon += 1;
      } else {
        e.tm_mday += 1;
      }
      p.end = static_cast<int64_t>(std::mktime(&e));
    }
    if (p.end <= now) p.end = now + 1;
    if (p.start > now) p.start = now;
    p.mode = mode;
  }
  return lastWrite >= p.start;
}

std::string backupStr4Time(_MODE_TIME mode, int64_t unixSec) {
  std::tm tm = localTm(unixSec);
  char b[32];
  int y = tm.tm_year + 1900, m = tm.tm_mon + 1;
  if (mode == ModeHour) {
    std::snprintf(b, sizeof b, "%04d%02d%02d%02d", y, m, tm.tm_mday, tm.tm_hour);
  } else if (mode == ModeMonth) {
    std::snprintf(b, sizeof b, "%04d%02d", y, m);
  } else {
    std::snprintf(b, sizeof b, "%04d%02d%02d", y, m, tm.tm_mday);
  }
  return b;
}

std::pair<std::string, std::string> nameSplit(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(fileName), ""};
  return {std::string(fileName.substr(0, dot)), std::string(fileName.substr(dot))};
}

std::pair<std::string, std::string> pruneSplit(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  size_t sep = fileName.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && sep > dot)) {
    return {std::string(fileName), ""};
  }
  return {std::string(fileName.substr(0, dot)), std::string(fileName.substr(dot))};
}

std::string _getBackupfilename(int64_t index, const std::string& dir, const std::string& prefix,
                               const std::string& ext, bool compress) {
  for (;; ++index) {
    std::string name = prefix + "_" + std::to_string(index) + ext;
    if (!isTaken(dir, name, compress)) return name;
  }
}

std::string getBackupDayliFileName(int64_t lastWrite, const std::string& dir, const std::string& fileName,
                                   _MODE_TIME mode, bool compress) {
  auto [base, ext] = nameSplit(fileName);
  std::string stamped = base + "_" + backupStr4Time(mode, lastWrite);
  std::string name = stamped + ext;
  if (!isTaken(dir, name, compress)) return name;
  return _getBackupfilename(1, dir, stamped, ext, compress);
}

std::pair<std::string, kettrin::Error> getBackupRollFileName(const std::string& dir, const std::string& fileName,
                                                    bool compress) {
  auto [names, err] = _getDirList(dir);
  if (err) return {"", err};
  auto [base, ext] = nameSplit(fileName);
  std::unique_ptr<RE2> re = compile("^" + RE2::QuoteMeta(base) + "_[\\d]{1,}" + RE2::QuoteMeta(ext) +
                                    (compress ? ".gz$" : "$"));
  int64_t count = 0;
  if (re != nullptr) {
    for (const std::string& n : names) {
      if (RE2::PartialMatch(n, *re)) ++count;
    }
  }
  return {_getBackupfilename(count + 1, dir, base, ext, compress), {}};
}

std::pair<std::vector<std::string>, kettrin::Error> _getDirList(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {{}, ErrnoError("open " + dir, errno)};
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return {std::move(names), ErrnoError("readdirent " + dir, readErr)};
  return {std::move(names), {}};
}

bool _matchString(const std::string& pattern, std::string_view text) {
  std::unique_ptr<RE2> re = compile(pattern);
  return re != nullptr && RE2::PartialMatch(text, *re);
}

bool isFileExist(const std::string& path) {
  struct stat st;
  // lstat: a dangling link still occupies the name.
  return ::lstat(path.c_str(), &st) == 0;
}

kettrin::Error mkdirDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Create each missing level in turn, from the top.
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || ::stat(part.c_str(), &st) == 0) continue;
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      if (errno == EACCES || errno == EPERM) return ErrnoError("mkdir " + part, errno);
      // Anything else shows up, with a clearer text, when the file is opened.
      return {};
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Compression and pruning

kettrin::Error lgzip(const std::string& gzPath, const std::string& headerName, const std::string& backupPath) {
  int out = ::open(gzPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return ErrnoError("open " + gzPath, errno);
  int in = ::open(backupPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    kettrin::Error err = ErrnoError("open " + backupPath, errno);
    ::close(out);
    return err;
  }

  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(in);
    ::close(out);
    return kettrin::Error("gzip: cannot initialise the compressor");
  }
  std::string name = headerName;  // zlib reads it, NUL-terminated, when it writes the header
  gz_header h{};
  h.name = reinterpret_cast<Bytef*>(name.data());
  h.time = 0;
  h.os = 255;
  deflateSetHeader(&zs, &h);

  // Bounded chunks: a backup of any size costs the same memory.
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<unsigned char[]> inBuf(new unsigned char[kChunk]);
  std::unique_ptr<unsigned char[]> outBuf(new unsigned char[kChunk]);
  kettrin::Error err;
  bool finished = false;
  while (!err && !finished) {
    ssize_t n = ::read(in, inBuf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("read " + backupPath, errno);
      break;
    }
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = inBuf.get();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = outBuf.get();
      zs.avail_out = kChunk;
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        err = kettrin::Error("gzip: compression failed");
        break;
      }
      size_t have = kChunk - zs.avail_out;
      for (size_t off = 0; off < have;) {
        ssize_t w = ::write(out, outBuf.get() + off, have - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          err = ErrnoError("write " + gzPath, errno);
          break;
        }
        off += static_cast<size_t>(w);
      }
      if (rc == Z_STREAM_END) finished = true;
    } while (!err && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ::close(in);
  // The plain backup is removed once this returns success: the compressed copy must be
  // on disk first.
  if (!err && ::fdatasync(out) != 0) err = ErrnoError("sync " + gzPath, errno);
  if (::close(out) != 0 && !err) err = ErrnoError("close " + gzPath, errno);
  return err;
}

void maxbuckup(const std::string& dir, const std::string& fileName, int keep) {
  auto [base, ext] = pruneSplit(fileName);
  auto [names, err] = _getDirList(dir);
  if (err || names.size() <= static_cast<size_t>(std::max(keep, 0))) return;
  std::unique_ptr<RE2> re =
      compile("^" + RE2::QuoteMeta(base) + "(_\\d+){0,}" + "_\\d+" + RE2::QuoteMeta(ext) + "(\\.gz){0,}$");
  if (re == nullptr) return;
  struct Backup {
    std::string name;
    timespec mtime;
  };
  std::vector<Backup> backups;
  for (std::string& n : names) {
    if (!RE2::PartialMatch(n, *re)) continue;
    struct stat st;
    if (::lstat(joinPath(dir, n).c_str(), &st) != 0) {
      // Gone since the listing (a plain backup whose compression just finished).
      if (errno == ENOENT) continue;
      return;
    }
    if (S_ISDIR(st.st_mode)) continue;
    backups.push_back({std::move(n), st.st_mtim});
  }
  if (backups.size() <= static_cast<size_t>(keep)) return;
  // Oldest first; within one timestamp the lower index (shorter, then smaller name) first.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  for (size_t i = 0; i + static_cast<size_t>(keep) < backups.size(); ++i) {
    ::unlink(joinPath(dir, backups[i].name).c_str());
  }
}

namespace {

// One thread, started on the first rotation, runs the after-rotation work in order: a
// pruning pass never races the compression of an earlier backup, and rotations never
// wait for either.
struct Background {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool running = false;
};

Background& background() {
  // Never destroyed: the thread may still be working while the process exits.
  static Background* b = new Background;
  return *b;
}

void backgroundLoop(Background* b) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(b->mu);
      b->cv.wait(lk, [b] { return !b->queue.empty(); });
      task = std::move(b->queue.front());
      b->queue.pop_front();
    }
    catchError([&] { task(); });
  }
}

}  // namespace

void runInBackground(std::function<void()> f) {
  Background& b = background();
  std::lock_guard lk(b.mu);
  b.queue.push_back(std::move(f));
  if (!b.running) {
    try {
      std::thread(backgroundLoop, &b).detach();
      b.running = true;
    } catch (const std::system_error&) {
      // No thread now: the task waits in the queue for the next rotation to try again.
      return;
    }
  }
  b.cv.notify_one();
}

// ---------------------------------------------------------------------------------------
// fileHandler

kettrin::Error fileHandler::openFileHandler() {
  if (_fileDir.empty() || _fileName.empty()) return kettrin::Error("log filePath is null or error");
  if (kettrin::Error err = mkdirDir(_fileDir)) return err;
  std::string path = joinPath(_fileDir, _fileName);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  _fileHandle = fd;
  if (fd < 0) {
    kettrin::Error err = ErrnoError("open " + path, errno);
    report(FmtDate | FmtTime | FmtShortFile | FmtLevel, err);
    return err;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat " + path, errno);
  _fileSize.store(st.st_size, std::memory_order_relaxed);
  _lastPrint.store(st.st_mtim.tv_sec, std::memory_order_relaxed);
  return {};
}

std::pair<size_t, kettrin::Error> fileHandler::write2file(std::string_view bytes) {
  int fd = _fileHandle;
  if (fd < 0) return {0, kettrin::Error("write " + joinPath(_fileDir, _fileName) + ": file already closed")};
  size_t done = 0;
  kettrin::Error err;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("write " + joinPath(_fileDir, _fileName), errno);
      break;
    }
    if (n == 0) {
      err = ErrnoError("write " + joinPath(_fileDir, _fileName), ENOSPC);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Bytes of a short write are in the file too; the size must count them.
  if (done > 0) addFileSize(static_cast<int64_t>(done));
  if (!err && _cutmode == CutByTime && !_retry.load(std::memory_order_relaxed)) {
    _lastPrint.store(unixSeconds(_time()), std::memory_order_relaxed);
  }
  return {done, err};
}

bool fileHandler::mustBackUp() const {
  int64_t size = _fileSize.load(std::memory_order_relaxed);
  if (size == 0) return false;
  if (_retry.load(std::memory_order_relaxed)) return true;
  if (_cutmode == CutByTime) {
    int64_t last = _lastPrint.load(std::memory_order_relaxed);
    return last > 0 && !isCurrentTime(_mode, last);
  }
  if (_cutmode == CutBySize) return size >= _maxSize * _unit;
  return false;
}

kettrin::Error fileHandler::close() {
  int fd = _fileHandle;
  if (fd < 0) return {};
  _fileHandle = -1;
  // The descriptor is released even when close reports an error.
  if (::close(fd) != 0) return ErrnoError("close " + joinPath(_fileDir, _fileName), errno);
  return {};
}

std::pair<std::string, kettrin::Error> fileHandler::rename() {
  std::string name;
  if (_cutmode == CutByTime) {
    name = getBackupDayliFileName(_lastPrint.load(std::memory_order_relaxed), _fileDir, _fileName, _mode, _gzip);
  } else {
    auto [n, err] = getBackupRollFileName(_fileDir, _fileName, _gzip);
    if (err) return {"", err};
    name = std::move(n);
  }
  std::string from = joinPath(_fileDir, _fileName);
  std::string to = joinPath(_fileDir, name);
  if (renameNoReplace(from, to) != 0) return {name, ErrnoError("rename " + from + " " + to, errno)};

  runInBackground([dir = _fileDir, fileName = _fileName, gzip = _gzip, keep = _maxbackup, name] {
    if (gzip) {
      std::string plain = joinPath(dir, name);
      if (!lgzip(plain + ".gz", name, plain)) ::unlink(plain.c_str());
    }
    if (keep > 0) maxbuckup(dir, fileName, keep);
  });
  return {name, {}};
}

// ---------------------------------------------------------------------------------------
// Rotation and settings

Logging::backUpResult Logging::backUp() {
  std::unique_lock lk(*_rwLock);
  fileHandler* fh = _filehandler.get();
  backUpResult r;
  if (!fh->mustBackUp()) return r;
  _FORMAT format = _format.load(std::memory_order_relaxed);

  // A rotation that fails at the close or the rename leaves the live file where it was:
  // reopen it, so that lines keep reaching it, and leave the rotation due so that the
  // next line tries again, under the stamp of the last write before the failure.
  auto keepLive = [fh] {
    int64_t last = fh->_lastPrint.load(std::memory_order_relaxed);
    fh->_retry.store(true, std::memory_order_relaxed);
    if (fh->_fileHandle < 0 && !fh->openFileHandler()) {
      fh->_lastPrint.store(last, std::memory_order_relaxed);
    }
  };

  if (kettrin::Error err = catchError([fh] { return fh->close(); })) {
    report(format, err);
    r.err = err;
    keepLive();
    return r;
  }
  auto [name, err] = fh->rename();
  r.name = name;
  if (err) {
    report(format, err);
    r.err = err;
    keepLive();
    return r;
  }
  fh->_retry.store(false, std::memory_order_relaxed);
  if (kettrin::Error openErr = fh->openFileHandler()) {
    report(format, openErr);
    r.openErr = openErr;
  }
  return r;
}

namespace {

kettrin::Error checkFileOption(const Option& o) {
  if (o.FileDir.empty() || o.FileName.empty()) return kettrin::Error("log filePath is null or error");
  if (o.CutMode == CutBySize) {
    if (o.MaxSize <= 0 || o.Unit <= 0 || o.MaxSize > INT64_MAX / o.Unit) {
      return kettrin::Error("log file size limit must be positive");
    }
  } else if (o.CutMode == CutByTime) {
    if (o.Mode != ModeHour && o.Mode != ModeDay && o.Mode != ModeMonth) {
      return kettrin::Error("log rotation period must be ModeHour, ModeDay or ModeMonth");
    }
  } else {
    return kettrin::Error("log cut mode must be CutByTime or CutBySize");
  }
  return {};
}

}  // namespace

kettrin::Error Logging::setFile(const Option& o) {
  if (kettrin::Error err = checkFileOption(o)) return err;
  struct Saved {
    std::string dir, name;
    int64_t maxSize;
    _UNIT unit;
    _CUTMODE cutmode;
    _MODE_TIME mode;
    intptr_t maxBackup;
    bool gzip;
  } saved{_fileDir, _fileName, _maxSize, _unit, _cutmode, _mode, _maxBackup, _gzip};
  _fileDir = o.FileDir;
  _fileName = o.FileName;
  _cutmode = o.CutMode;
  _maxSize = o.CutMode == CutBySize ? o.MaxSize : 0;
  _unit = o.CutMode == CutBySize ? o.Unit : 0;
  _mode = o.CutMode == CutByTime ? o.Mode : 0;
  _maxBackup = o.MaxBackup;
  _gzip = o.Gzip;
  std::unique_ptr<fileHandler> fh = newfileHandler();
  if (kettrin::Error err = fh->openFileHandler()) {
    fh->close();
    _fileDir = saved.dir;
    _fileName = saved.name;
    _maxSize = saved.maxSize;
    _unit = saved.unit;
    _cutmode = saved.cutmode;
    _mode = saved.mode;
    _maxBackup = saved.maxBackup;
    _gzip = saved.gzip;
    return err;
  }
  std::unique_lock lk(*_rwLock);
  _filehandler->close();
  _retired.push_back(std::move(_filehandler));
  _filehandler = std::move(fh);
  _isFileWell.store(true, std::memory_order_relaxed);
  return {};
}

kettrin::Error Logging::SetRollingFile(std::string fileDir, std::string fileName, int64_t maxSize, _UNIT unit) {
  return SetRollingFileLoop(std::move(fileDir), std::move(fileName), maxSize, unit, 0);
}

kettrin::Error Logging::SetRollingFileLoop(std::string fileDir, std::string fileName, int64_t maxSize, _UNIT unit,
                                  int maxBackup) {
  Option o;
  o.FileDir = std::move(fileDir);
  o.FileName = std::move(fileName);
  o.CutMode = CutBySize;
  o.MaxSize = maxSize;
  o.Unit = unit;
  o.MaxBackup = maxBackup;
  o.Gzip = _gzip;
  return setFile(o);
}

kettrin::Error Logging::SetRollingDaily(std::string fileDir, std::string fileName) {
  return SetRollingByTime(std::move(fileDir), std::move(fileName), ModeDay);
}

kettrin::Error Logging::SetRollingByTime(std::string fileDir, std::string fileName, _MODE_TIME mode) {
  Option o;
  o.FileDir = std::move(fileDir);
  o.FileName = std::move(fileName);
  o.CutMode = CutByTime;
  o.Mode = mode;
  o.MaxBackup = static_cast<int>(_maxBackup);
  o.Gzip = _gzip;
  return setFile(o);
}

void Logging::SetGzipOn(bool on) {
  std::unique_lock lk(*_rwLock);
  _gzip = on;
  _filehandler->_gzip = on;
}

kettrin::Error Logging::SetOption(const Option& o) {
  if (!o.FileDir.empty() || !o.FileName.empty()) {
    if (kettrin::Error err = setFile(o)) return err;
  } else {
    CloseFile();
  }
  SetLevel(o.Level);
  SetFormat(o.Format);
  SetFormatter(o.Formatter);
  SetConsole(o.Console);
  return {};
}

kettrin::Error Logging::CloseFile() {
  _isFileWell.store(false, std::memory_order_relaxed);
  std::unique_lock lk(*_rwLock);
  return _filehandler->close();
}

void Logging::SetFormatter(std::string formatter) { _formatter = std::move(formatter); }

kettrin::Error SetRollingFile(std::string fileDir, std::string fileName, int64_t maxSize, _UNIT unit) {
  return defaultLogger()->SetRollingFile(std::move(fileDir), std::move(fileName), maxSize, unit);
}
kettrin::Error SetRollingDaily(std::string fileDir, std::string fileName) {
  return defaultLogger()->SetRollingDaily(std::move(fileDir), std::move(fileName));
}
kettrin::Error SetRollingByTime(std::string fileDir, std::string fileName, _MODE_TIME mode) {
  return defaultLogger()->SetRollingByTime(std::move(fileDir), std::move(fileName), mode);
}
kettrin::Error SetRollingFileLoop(std::string fileDir, std::string fileName, int64_t maxSize, _UNIT unit, int maxBackup) {
  return defaultLogger()->SetRollingFileLoop(std::move(fileDir), std::move(fileName), maxSize, unit, maxBackup);
}
void SetGzipOn(bool on) { defaultLogger()->SetGzipOn(on); }
kettrin::Error SetOption(const Option& option) { return defaultLogger()->SetOption(option); }
kettrin::Error CloseFile() { return defaultLogger()->CloseFile(); }
void SetFormatter(std::string formatter) { defaultLogger()->SetFormatter(std::move(formatter)); }
void SetLevel(_LEVEL level) { defaultLogger()->SetLevel(level); }
void SetConsole(bool on) { defaultLogger()->SetConsole(on); }

}  // namespace scrollan::logging
