// The file side of a logger: opening the live file, counting what is written to it,
// rotating it to a backup name and reopening it, and the settings that turn file output on
// and off. The rules that say when to rotate are in rotation.cpp, the backups in
// backup.cpp, the work after a rotation in background.cpp. Every system call goes through
// platform/os.
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>

#include "platform/os/file.hpp"
#include "scrollan/logging/background.hpp"
#include "scrollan/logging/backup.hpp"
#include "scrollan/logging/internal.hpp"
#include "scrollan/logging/logging.hpp"
#include "scrollan/logging/rotation.hpp"

namespace scrollan::logging {

namespace os = platform::os;

namespace {

// How many looks a writer takes at a taken write turn before it sleeps for it: a few
// microseconds, about a write's length.
constexpr int kWriteSpins = 200;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A library failure, printed whatever the logger's level and console setting say; the
// location a header shows is the reporting statement's.
void report(_FORMAT format, const kettrin::Error& err, const std::source_location& site = std::source_location::current()) {
  const Arg args[] = {makeArg(err)};
  fprintln(format, LevelError, site, {}, args);
}

}  // namespace

kettrin::Error mkdirDir(const std::string& dir) {
  if (std::error_code ec = os::MakeDirAll(dir)) return inContext("mkdir " + dir, ec);
  return {};
}

// ---------------------------------------------------------------------------------------
// fileHandler

std::string fileHandler::path() const { return joinPath(_fileDir, _fileName); }

kettrin::Error fileHandler::openFileHandler() {
  if (_fileDir.empty() || _fileName.empty()) return kettrin::Error("log filePath is null or error");
  if (kettrin::Error err = mkdirDir(_fileDir)) return err;
  std::string p = path();
  os::File f = os::kNoFile;
  std::error_code ec = os::OpenAppend(p, f);
  _fileHandle = ec ? os::kNoFile : f;
  _generation.fetch_add(1, std::memory_order_release);
  if (ec) {
    kettrin::Error err = inContext("open " + p, ec);
    report(FmtDate | FmtTime | FmtShortFile | FmtLevel, err);
    return err;
  }
  os::FileInfo info;
  if (std::error_code e = os::StatFile(f, info)) return inContext("stat " + p, e);
  _fileId = info.id;
  _fileSize.store(info.size, std::memory_order_relaxed);
  // An empty file never rotates, and takes the period of its first line; the clock the
  // file system stamped it with need not be the logger's.
  _lastPrint.store(info.size > 0 ? info.mtimeSec : 0, std::memory_order_relaxed);
  return {};
}

std::pair<size_t, kettrin::Error> fileHandler::write2file(std::string_view bytes) {
  return write2file(bytes, _time(), _generation.load(std::memory_order_relaxed));
}

std::pair<size_t, kettrin::Error> fileHandler::write2file(std::string_view bytes, Time at, uint64_t generation) {
  os::File f = _fileHandle;
  if (f == os::kNoFile) return {0, kettrin::Error("write " + path() + ": file already closed")};
  size_t done = 0;
  std::error_code err;
  {
    // Whole lines only: a line that does not fit (a full disk) is cut off again, which
    // needs to know that no other line went in behind it. The system serialises appends
    // to one file anyway, so taking turns here costs little.
    // The turn is as long as one write: it is waited for awake, briefly, rather than asleep,
    // whose wake-up costs the next writer more than the write it waits for.
    for (int spins = 0; !_writeMu.try_lock();) {
      if (++spins == kWriteSpins) {
        _writeMu.lock();
        break;
      }
      cpuRelax();
    }
    std::lock_guard lk(_writeMu, std::adopt_lock);
    while (done < bytes.size()) {
      size_t n = 0;
      err = os::Write(f, bytes.data() + done, bytes.size() - done, n);
      if (err) break;
      done += n;
    }
    if (err && done > 0) {
      os::FileInfo info;
      if (!os::StatFile(f, info) && info.size >= static_cast<int64_t>(done)) {
        os::Truncate(f, info.size - static_cast<int64_t>(done));
      }
    }
  }
  if (err) return {0, inContext("write " + path(), err)};
  addFileSize(static_cast<int64_t>(done));
  // The line's own time, read before its due test (the clock read now may already be in
  // the next period, which would make the file look current when it is not). A line
  // that found the file current and then lost the race to a rotation is in the new file
  // but of the old period: it leaves the stamp alone. Rotation waits for this write, so
  // the generation cannot change under it.
  if (_cutmode == CutByTime && !_retry.load(std::memory_order_relaxed) &&
      _generation.load(std::memory_order_relaxed) == generation) {
    _lastPrint.store(unixSeconds(at), std::memory_order_relaxed);
  }
  return {done, {}};
}

bool fileHandler::mustBackUp() const { return mustBackUp(_time()); }

bool fileHandler::mustBackUp(Time at) const {
  RotationState s;
  s.cutmode = _cutmode;
  s.mode = _mode;
  s.size = _fileSize.load(std::memory_order_relaxed);
  s.limit = _cutmode == CutBySize ? _maxSize * _unit : 0;
  s.lastPrint = _lastPrint.load(std::memory_order_relaxed);
  s.retry = _retry.load(std::memory_order_relaxed);
  return rotationDue(s, at);
}

bool fileHandler::stillAtPath() const {
  // A removed file may keep its name for as long as it is open (Windows): ask the file
  // first, then the name.
  os::FileInfo open;
  if (_fileHandle != os::kNoFile && !os::StatFile(_fileHandle, open) && open.removed) return false;
  os::FileInfo named;
  return !os::StatPath(path(), named) && named.id == _fileId;
}

kettrin::Error fileHandler::close() {
  os::File f = _fileHandle;
  if (f == os::kNoFile) return {};
  _fileHandle = os::kNoFile;
  if (std::error_code ec = os::Close(f)) return inContext("close " + path(), ec);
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
  std::string to = joinPath(_fileDir, name);
  if (std::error_code ec = os::RenameNoReplace(path(), to)) return {name, inContext("rename " + path() + " " + to, ec)};
  queueAfterRotation(_fileDir, _fileName, _gzip, _maxbackup, _finishWait);
  return {name, {}};
}

// ---------------------------------------------------------------------------------------
// Rotation and settings

Logging::backUpResult Logging::backUp() { return backUp(_time()); }

Logging::backUpResult Logging::backUp(Time now) {
  std::unique_lock lk(*_rwLock);
  fileHandler* fh = _filehandler.get();
  backUpResult r;
  if (!fh->mustBackUp(now)) return r;
  _FORMAT format = _format.load(std::memory_order_relaxed);

  // A rotation that fails at the close or the rename leaves the live file where it was:
  // reopen it, so that lines keep reaching it, and leave the rotation due so that the
  // next line tries again, under the stamp of the last write before the failure.
  auto keepLive = [fh] {
    int64_t last = fh->_lastPrint.load(std::memory_order_relaxed);
    fh->_retry.store(true, std::memory_order_relaxed);
    if (fh->_fileHandle == os::kNoFile && !fh->openFileHandler()) {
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
  } else {
    startPeriod(fh, now);
    r.rotated = true;
    r.generation = fh->_generation.load(std::memory_order_relaxed);
  }
  return r;
}

void Logging::startPeriod(fileHandler* fh, Time now) {
  // The new file belongs to the period of the line that opened it: a line of the
  // period before that loses the race to the rotation and lands here must not make the
  // file look a period old.
  if (fh->_cutmode == CutByTime && fh->_fileSize.load(std::memory_order_relaxed) == 0) {
    fh->_lastPrint.store(unixSeconds(now), std::memory_order_relaxed);
  }
}

void Logging::checkLiveFile(fileHandler* fh, Time now) {
  constexpr int64_t kEvery = 1000000000;  // once a second of the logger clock
  int64_t ns = now.time_since_epoch().count();
  int64_t next = fh->_nextCheck.load(std::memory_order_relaxed);
  // A clock set back far is a reason to look as well.
  if (ns < next && ns >= next - kEvery) return;
  if (!fh->_nextCheck.compare_exchange_strong(next, ns + kEvery, std::memory_order_relaxed)) return;
  {
    std::shared_lock lk(*_rwLock);
    if (fh->_fileHandle == os::kNoFile || fh->stillAtPath()) return;
  }
  std::unique_lock lk(*_rwLock);
  if (fh->_fileHandle == os::kNoFile || fh->stillAtPath()) return;
  // The file (or its directory) was removed or replaced: lines would go on into a file
  // nobody can read. Open the one at the path, making the directory again if need be.
  _FORMAT format = _format.load(std::memory_order_relaxed);
  std::string path = fh->path();
  fh->close();
  fh->_retry.store(false, std::memory_order_relaxed);
  if (kettrin::Error err = fh->openFileHandler()) {
    report(format, err);
    return;
  }
  startPeriod(fh, now);
  report(format, kettrin::Error("log file " + path + " was removed or replaced; reopened"));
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
  fh->_finishWait = _finishWait;
  std::unique_lock lk(*_rwLock);
  _filehandler->close();
  _retired.push_back(std::move(_filehandler));
  _filehandler = std::move(fh);
  _isFileWell.store(true, std::memory_order_relaxed);
  // Backups an earlier run left uncompressed (it ended, or was killed, first).
  if (_gzip) queueAfterRotation(_fileDir, _fileName, true, 0, _finishWait);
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
  if (on && _isFileWell.load(std::memory_order_relaxed)) {
    queueAfterRotation(_filehandler->_fileDir, _filehandler->_fileName, true, 0, _finishWait);
  }
}

void Logging::SetFinishWait(std::chrono::milliseconds wait) {
  std::unique_lock lk(*_rwLock);
  _finishWait = wait;
  _filehandler->_finishWait = wait;
}

kettrin::Error Logging::SetOption(const Option& o) {
  std::chrono::milliseconds savedWait = _finishWait;
  SetFinishWait(o.FinishWait);
  if (!o.FileDir.empty() || !o.FileName.empty()) {
    if (kettrin::Error err = setFile(o)) {
      SetFinishWait(savedWait);
      return err;
    }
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
  kettrin::Error err;
  std::string dir, name;
  {
    std::unique_lock lk(*_rwLock);
    err = _filehandler->close();
    dir = _filehandler->_fileDir;
    name = _filehandler->_fileName;
  }
  // Compression and pruning of the file's backups, so that none is left half done.
  if (!dir.empty()) finishAfterRotation(dir, name, _finishWait);
  return err;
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
