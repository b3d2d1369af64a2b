// The file side of a logger: opening the live file, counting what is written to it,
// rotating it to a backup name, and the background work that follows a rotation
// (compression, then pruning), which never runs on a logging thread. Every system call
// goes through platform/os.
#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/os/error.hpp"
#include "platform/os/file.hpp"
#include "platform/os/localtime.hpp"
#include "scrollan/logging/internal.hpp"
#include "scrollan/logging/logging.hpp"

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

std::tm localTm(int64_t unixSec) {
  std::tm tm{};
  os::LocalTime(unixSec, tm);
  return tm;
}

// A library failure, printed whatever the logger's level and console setting say; the
// location a header shows is the reporting statement's.
void report(_FORMAT format, const kettrin::Error& err, const std::source_location& site = std::source_location::current()) {
  const Arg args[] = {makeArg(err)};
  fprintln(format, LevelError, site, {}, args);
}

// A system error put in context: "open logs/app.log: No such file or directory".
kettrin::Error inContext(const std::string& context, std::error_code ec) {
  return kettrin::Error(context + ": " + os::ErrorText(ec.value()));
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

}  // namespace

int64_t unixSeconds(Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1000000000;
  if (ns % 1000000000 < 0) --s;
  return s;
}

// ---------------------------------------------------------------------------------------
// Periods and names

bool isCurrentTime(_MODE_TIME mode, int64_t lastWrite) { return isCurrentTime(mode, lastWrite, _time()); }

bool isCurrentTime(_MODE_TIME mode, int64_t lastWrite, Time at) {
  if (mode != ModeHour && mode != ModeDay && mode != ModeMonth) return false;
  int64_t now = unixSeconds(at);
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
      p.start = os::MakeLocalTime(s);
      if (mode == ModeMonth) {
        e.tm_mon += 1;
      } else {
        e.tm_mday += 1;
      }
      p.end = os::MakeLocalTime(e);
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
  std::vector<std::string> names;
  if (std::error_code ec = os::ListDir(dir, names)) return {std::move(names), inContext("open " + dir, ec)};
  return {std::move(names), {}};
}

bool _matchString(const std::string& pattern, std::string_view text) {
  std::unique_ptr<RE2> re = compile(pattern);
  return re != nullptr && RE2::PartialMatch(text, *re);
}

bool isFileExist(const std::string& path) { return os::Exists(path); }

kettrin::Error mkdirDir(const std::string& dir) {
  if (std::error_code ec = os::MakeDirAll(dir)) return inContext("mkdir " + dir, ec);
  return {};
}

// ---------------------------------------------------------------------------------------
// Compression and pruning

kettrin::Error lgzip(const std::string& gzPath, const std::string& headerName, const std::string& backupPath) {
  os::File out;
  if (std::error_code ec = os::CreateTruncate(gzPath, out)) return inContext("open " + gzPath, ec);
  os::File in;
  if (std::error_code ec = os::OpenRead(backupPath, in)) {
    os::Close(out);
    return inContext("open " + backupPath, ec);
  }

  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    os::Close(in);
    os::Close(out);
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
  std::unique_ptr<char[]> inBuf(new char[kChunk]);
  std::unique_ptr<char[]> outBuf(new char[kChunk]);
  kettrin::Error err;
  bool finished = false;
  while (!err && !finished) {
    size_t n = 0;
    if (std::error_code e = os::Read(in, inBuf.get(), kChunk, n)) {
      err = inContext("read " + backupPath, e);
      break;
    }
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(inBuf.get());
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(outBuf.get());
      zs.avail_out = kChunk;
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        err = kettrin::Error("gzip: compression failed");
        break;
      }
      size_t have = kChunk - zs.avail_out;
      for (size_t off = 0; off < have && !err;) {
        size_t w = 0;
        if (std::error_code e = os::Write(out, outBuf.get() + off, have - off, w)) err = inContext("write " + gzPath, e);
        off += w;
      }
      if (rc == Z_STREAM_END) finished = true;
    } while (!err && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  os::Close(in);
  // The plain backup is removed once this returns success: the compressed copy must be
  // on disk first.
  if (!err) {
    if (std::error_code e = os::SyncData(out)) err = inContext("sync " + gzPath, e);
  }
  if (std::error_code e = os::Close(out); e && !err) err = inContext("close " + gzPath, e);
  return err;
}

namespace {

// The length and CRC-32 of a file's bytes, read in bounded chunks.
struct Digest {
  uint64_t size = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  friend bool operator==(const Digest&, const Digest&) = default;
};

bool digestPlain(const std::string& path, Digest& d) {
  os::File f;
  if (os::OpenRead(path, f)) return false;
  std::unique_ptr<char[]> buf(new char[64 * 1024]);
  bool ok = true;
  for (;;) {
    size_t n = 0;
    if (os::Read(f, buf.get(), 64 * 1024, n)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    d.size += n;
    d.crc = crc32(d.crc, reinterpret_cast<const Bytef*>(buf.get()), static_cast<uInt>(n));
  }
  os::Close(f);
  return ok;
}

// The digest of what a gzip file holds; false when it is not one whole gzip stream (an
// interrupted compression leaves a cut one).
bool digestGzip(const std::string& path, Digest& d) {
  os::File f;
  if (os::OpenRead(path, f)) return false;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    os::Close(f);
    return false;
  }
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> in(new char[kChunk]);
  std::unique_ptr<char[]> out(new char[kChunk]);
  int rc = Z_OK;
  while (rc == Z_OK) {
    size_t n = 0;
    if (os::Read(f, in.get(), kChunk, n) || n == 0) break;
    zs.next_in = reinterpret_cast<Bytef*>(in.get());
    zs.avail_in = static_cast<uInt>(n);
    while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0)) {
      zs.next_out = reinterpret_cast<Bytef*>(out.get());
      zs.avail_out = kChunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      size_t have = kChunk - zs.avail_out;
      d.size += have;
      d.crc = crc32(d.crc, reinterpret_cast<const Bytef*>(out.get()), static_cast<uInt>(have));
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) rc = Z_OK;  // wants more input
    }
  }
  inflateEnd(&zs);
  os::Close(f);
  return rc == Z_STREAM_END;
}

// Compresses the plain backups of a log file that are still waiting: the one the last
// rotation made, and any an earlier run left behind when it ended before compressing
// them. A plain backup whose compressed copy is complete (only its removal was missed) is
// removed; one whose copy was cut short is compressed again. Only names that rotation
// makes are looked at.
void compressWaiting(const std::string& dir, const std::string& fileName) {
  auto [names, err] = _getDirList(dir);
  if (err) return;
  auto [base, ext] = nameSplit(fileName);
  std::unique_ptr<RE2> re = compile("^" + RE2::QuoteMeta(base) + "_\\d+(_\\d+)?" + RE2::QuoteMeta(ext) + "$");
  if (re == nullptr) return;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (!RE2::FullMatch(n, *re)) continue;
    std::string plain = joinPath(dir, n);
    os::FileInfo info;
    if (os::StatPath(plain, info) || info.isDir) continue;
    std::string gz = plain + ".gz";
    if (std::binary_search(names.begin(), names.end(), n + ".gz")) {
      Digest want, have;
      if (!digestPlain(plain, want)) continue;
      if (digestGzip(gz, have)) {
        // A whole copy of other bytes (a backup made while compression was off, beside
        // one made while it was on) is left alone, and so is this plain file.
        if (have == want) os::Remove(plain);
        continue;
      }
    }
    if (!lgzip(gz, n, plain)) os::Remove(plain);
  }
}

}  // namespace

void maxbuckup(const std::string& dir, const std::string& fileName, int keep) {
  auto [base, ext] = pruneSplit(fileName);
  auto [names, err] = _getDirList(dir);
  if (err || names.size() <= static_cast<size_t>(std::max(keep, 0))) return;
  std::unique_ptr<RE2> re =
      compile("^" + RE2::QuoteMeta(base) + "(_\\d+){0,}" + "_\\d+" + RE2::QuoteMeta(ext) + "(\\.gz){0,}$");
  if (re == nullptr) return;
  struct Backup {
    std::string name;
    int64_t sec;
    int32_t nsec;
  };
  std::vector<Backup> backups;
  for (std::string& n : names) {
    if (!RE2::PartialMatch(n, *re)) continue;
    std::string path = joinPath(dir, n);
    os::FileInfo info;
    if (os::StatPath(path, info)) {
      // Gone since the listing (a plain backup whose compression just finished).
      if (!os::Exists(path)) continue;
      return;
    }
    if (info.isDir) continue;
    backups.push_back({std::move(n), info.mtimeSec, info.mtimeNsec});
  }
  if (backups.size() <= static_cast<size_t>(keep)) return;
  // Oldest first; within one timestamp the lower index (shorter, then smaller name) first.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.sec != b.sec) return a.sec < b.sec;
    if (a.nsec != b.nsec) return a.nsec < b.nsec;
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  for (size_t i = 0; i + static_cast<size_t>(keep) < backups.size(); ++i) {
    os::Remove(joinPath(dir, backups[i].name));
  }
}

namespace {

// One thread, started on first use, runs the after-rotation work in order: a pruning pass
// never races the compression of an earlier backup, and rotations never wait for either.
// The work of one log file is a pass over its directory, so the queue holds at most one
// waiting pass per log file however fast rotations come, and a pass also picks up what an
// earlier run left undone.
struct Job {
  std::string key;  // the log file's path; empty for a plain task
  std::function<void()> run;
  std::chrono::milliseconds finishWait{0};
};

struct Background {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable progress;
  std::deque<Job> queue;
  const Job* running = nullptr;
  bool started = false;
};

Background& background() {
  // Never destroyed: the thread may still be working while the process exits.
  static Background* b = new Background;
  return *b;
}

void backgroundLoop(Background* b) {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(b->mu);
      b->work.wait(lk, [b] { return !b->queue.empty(); });
      job = std::move(b->queue.front());
      b->queue.pop_front();
      b->running = &job;
    }
    catchError([&] { job.run(); });
    {
      std::lock_guard lk(b->mu);
      b->running = nullptr;
    }
    b->progress.notify_all();
  }
}

bool pending(const Background& b, const std::string& key) {
  if (b.running != nullptr && (key.empty() || b.running->key == key)) return true;
  return std::any_of(b.queue.begin(), b.queue.end(), [&](const Job& j) { return key.empty() || j.key == key; });
}

void finishAtExit() {
  Background& b = background();
  std::unique_lock lk(b.mu);
  std::chrono::milliseconds wait{0};
  for (const Job& j : b.queue) wait = std::max(wait, j.finishWait);
  if (b.running != nullptr) wait = std::max(wait, b.running->finishWait);
  b.progress.wait_for(lk, wait, [&] { return !pending(b, ""); });
}

// Called with b.mu held.
void enqueue(Background& b, Job job) {
  if (!job.key.empty()) {
    for (Job& j : b.queue) {
      if (j.key == job.key) {
        // A pass not yet begun sees the directory as it will be: one is enough.
        j = std::move(job);
        return;
      }
    }
  }
  b.queue.push_back(std::move(job));
  if (!b.started) {
    try {
      std::thread(backgroundLoop, &b).detach();
      b.started = true;
      std::atexit(finishAtExit);
    } catch (const std::system_error&) {
      // No thread now: the work waits in the queue for the next rotation to try again.
      return;
    }
  }
  b.work.notify_one();
}

}  // namespace

void runInBackground(std::function<void()> f) {
  Background& b = background();
  std::lock_guard lk(b.mu);
  enqueue(b, Job{"", std::move(f), {}});
}

void queueAfterRotation(const std::string& dir, const std::string& fileName, bool gzip, int keep,
                        std::chrono::milliseconds finishWait) {
  if (!gzip && keep <= 0) return;
  Background& b = background();
  std::lock_guard lk(b.mu);
  enqueue(b, Job{joinPath(dir, fileName),
                 [dir, fileName, gzip, keep] {
                   if (gzip) compressWaiting(dir, fileName);
                   if (keep > 0) maxbuckup(dir, fileName, keep);
                 },
                 finishWait});
}

bool finishAfterRotation(const std::string& dir, const std::string& fileName, std::chrono::milliseconds limit) {
  Background& b = background();
  std::string key = joinPath(dir, fileName);
  std::unique_lock lk(b.mu);
  return b.progress.wait_for(lk, limit, [&] { return !pending(b, key); });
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
  int64_t size = _fileSize.load(std::memory_order_relaxed);
  if (size == 0) return false;
  if (_retry.load(std::memory_order_relaxed)) return true;
  if (_cutmode == CutByTime) {
    int64_t last = _lastPrint.load(std::memory_order_relaxed);
    return last > 0 && !isCurrentTime(_mode, last, at);
  }
  if (_cutmode == CutBySize) return size >= _maxSize * _unit;
  return false;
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
