// Backups of a log file: the names they are given, their compression to gzip (and the check
// that a compressed copy is whole before its plain file goes) and pruning to a retention
// count. Only backups are touched here, never the live file. Every system call goes
// through platform/os.
#include "scrollan/logging/backup.hpp"

#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "platform/os/error.hpp"
#include "platform/os/file.hpp"
#include "scrollan/logging/rotation.hpp"

namespace scrollan::logging {

namespace os = platform::os;

kettrin::Error inContext(const std::string& context, std::error_code ec) {
  return kettrin::Error(context + ": " + os::ErrorText(ec.value()));
}

std::string joinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

namespace {

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

bool isTaken(const std::string& dir, const std::string& name, bool compress) {
  std::string p = joinPath(dir, name);
  return isFileExist(p) || (compress && isFileExist(p + ".gz"));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names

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
  return {std::move(names), kettrin::Error{}};
}

bool _matchString(const std::string& pattern, std::string_view text) {
  std::unique_ptr<RE2> re = compile(pattern);
  return re != nullptr && RE2::PartialMatch(text, *re);
}

bool isFileExist(const std::string& path) { return os::Exists(path); }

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

}  // namespace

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

}  // namespace scrollan::logging
