// Helpers shared by the log-file tests: a scratch directory, the logger clock, directory
// listings, gzip read-back and bounded polling for the background thread.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/gmtime.hpp"
#include "scrollan/logging/background.hpp"
#include "scrollan/logging/backup.hpp"
#include "scrollan/logging/internal.hpp"
#include "scrollan/logging/logging.hpp"
#include "scrollan/logging/rotation.hpp"
#include "scrollan/logging/testing_stdout.hpp"

namespace scrollan::logging::testutil {

inline Time epochClock() { return Time{}; }

inline int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(platform::os::TimeGm(&tm));
}

// Sets the logger clock to a UTC calendar time (the tests run with TZ=UTC).
inline void setNow(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  timeOffset = utc(y, mo, d, h, mi, s) * 1000000000LL;
}

inline void setMtime(const std::string& path, int64_t unixSec) {
  std::error_code ec;
  auto t = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unixSec)));
  std::filesystem::last_write_time(path, t, ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    // Unique across the test processes that run at once, and within one.
    uint64_t salt = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 100; ++i) {
      std::filesystem::path p = base / ("scrollan_file_test." + std::to_string(salt) + "." + std::to_string(seq++));
      if (std::filesystem::create_directory(p, ec)) {
        path_ = p.generic_string();
        return;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls cond a bounded number of times; the background thread is given time, never
// trusted to have finished after a fixed wait.
inline bool waitFor(const std::function<bool()>& cond, int tries = 5000) {
  for (int i = 0; i < tries; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Waits until every task queued on the background thread so far has run.
inline bool drainBackground() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  runInBackground([done] { done->store(true); });
  return waitFor([&] { return done->load(); });
}

struct Gzip {
  bool ok = false;
  std::string error;
  std::string name;  // header name field
  uint32_t mtime = 1;
  int os = -1;
  std::string data;
  bool singleMember = false;
};

// Reads a gzip file with zlib, keeping its header fields and whether anything follows the
// first member.
inline Gzip gunzip(const std::string& path) {
  Gzip g;
  std::string in = readFile(path);
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    g.error = "inflateInit2";
    return g;
  }
  char name[512] = {};
  gz_header h{};
  h.name = reinterpret_cast<Bytef*>(name);
  h.name_max = sizeof name - 1;
  inflateGetHeader(&zs, &h);
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  char out[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    rc = inflate(&zs, Z_NO_FLUSH);
    g.data.append(out, sizeof out - zs.avail_out);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) {
    g.error = "inflate: " + std::to_string(rc);
    inflateEnd(&zs);
    return g;
  }
  g.singleMember = zs.avail_in == 0;
  g.name = name;
  g.mtime = static_cast<uint32_t>(h.time);
  g.os = h.os;
  g.ok = true;
  inflateEnd(&zs);
  return g;
}

inline std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace scrollan::logging::testutil
