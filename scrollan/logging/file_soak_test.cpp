// Many threads through a small, compressed file rotated by size, and one rotated by the
// hour while the clock crosses hour after hour: no line may be lost, doubled or cut
// across the rotations, and every hour crossed rotates exactly once.
#include <charconv>
#include <map>

#include "scrollan/logging/file_test_util.hpp"

namespace scrollan::logging {
namespace {

using namespace testutil;

constexpr int kThreads = 4;
constexpr int kLines = 200000;

// "... t<thread> n<index>" at the end of a line.
bool parseLine(std::string_view line, int& t, int& n) {
  size_t np = line.rfind(" n");
  size_t tp = line.rfind(" t", np);
  if (np == std::string_view::npos || tp == std::string_view::npos) return false;
  auto r1 = std::from_chars(line.data() + tp + 2, line.data() + np, t);
  auto r2 = std::from_chars(line.data() + np + 2, line.data() + line.size(), n);
  return r1.ec == std::errc() && r1.ptr == line.data() + np && r2.ec == std::errc() &&
         r2.ptr == line.data() + line.size() && t >= 0 && t < kThreads && n >= 0 && n < kLines;
}

TEST(LogFileSoak, EveryLineOnceAcrossRotationsAndCompression) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto l = NewLogger();
  l->SetConsole(false);
  l->SetFormat(FmtDate | FmtTime | FmtMicroseconds);
  l->SetGzipOn(true);
  ASSERT_FALSE(l->SetRollingFileLoop(dir.path(), "app.log", 256, KB, 0));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([l, t] {
      for (int i = 0; i < kLines; ++i) l->Error("soak line t", t, " n", i);
    });
  }
  for (auto& th : threads) th.join();
  l->CloseFile();
  ASSERT_TRUE(drainBackground());

  std::vector<uint8_t> seen(static_cast<size_t>(kThreads) * kLines, 0);
  size_t backups = 0;
  auto take = [&](const std::string& name, const std::string& data) {
    ASSERT_TRUE(data.empty() || data.back() == '\n') << name << " ends inside a line";
    for (const std::string& line : splitLines(data)) {
      int t, n;
      ASSERT_TRUE(parseLine(line, t, n)) << name << ": [" << line << "]";
      ++seen[static_cast<size_t>(t) * kLines + static_cast<size_t>(n)];
    }
  };
  for (const std::string& name : listDir(dir.path())) {
    if (name == "app.log") {
      take(name, readFile(dir / name));
      continue;
    }
    ASSERT_TRUE(name.starts_with("app_") && name.ends_with(".log.gz")) << "left behind: " << name;
    Gzip g = gunzip(dir / name);
    ASSERT_TRUE(g.ok) << name << ": " << g.error;
    ASSERT_TRUE(g.singleMember) << name;
    ASSERT_EQ(g.name, name.substr(0, name.size() - 3));
    take(name, g.data);
    ++backups;
  }
  EXPECT_GT(backups, 10u);
  size_t missing = 0, doubled = 0;
  for (uint8_t c : seen) {
    missing += c == 0;
    doubled += c > 1;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(doubled, 0u);
}

std::atomic<int64_t> clockNs{0};
Time drivenClock() { return Time{std::chrono::nanoseconds(clockNs.load(std::memory_order_relaxed))}; }

TEST(LogFileSoak, EveryHourCrossedUnderLoadRotatesOnce) {
  testutil::setTimeZone("UTC");
  constexpr int kHours = 36;
  constexpr int kPerHour = 2000;  // lines written (by all threads) before the next hour
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int64_t start = utc(2024, 6, 13, 10, 59, 59);
  clockNs = start * 1000000000LL;
  _setClock(&drivenClock);
  auto l = NewLogger();
  l->SetConsole(false);
  l->SetFormat(FmtDate | FmtTime);
  l->SetGzipOn(true);
  ASSERT_FALSE(l->SetRollingByTime(dir.path(), "app.log", ModeHour));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{0};
  std::vector<int> counts(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      while (!stop.load(std::memory_order_relaxed) && i < kLines) {
        l->Error("soak line t", t, " n", i++);
        written.fetch_add(1, std::memory_order_relaxed);
      }
      counts[t] = i;
    });
  }
  // Each hour ends at hh:59:59.999999999 and the next begins at once, while the threads
  // write: the boundary falls between lines' due tests and their writes.
  for (int h = 0; h < kHours; ++h) {
    int64_t target = written.load() + kPerHour;
    while (written.load() < target) std::this_thread::yield();
    clockNs = (start + 1 + 3600LL * h) * 1000000000LL - 1;
    clockNs = (start + 1 + 3600LL * h) * 1000000000LL + 1000;
  }
  int64_t target = written.load() + kPerHour;
  while (written.load() < target) std::this_thread::yield();
  stop = true;
  for (auto& th : threads) th.join();
  l->CloseFile();
  _setClock(nullptr);

  std::vector<uint8_t> seen(static_cast<size_t>(kThreads) * kLines, 0);
  size_t backups = 0, strays = 0;
  auto take = [&](const std::string& name, const std::string& data, const std::string& hour) {
    ASSERT_TRUE(data.empty() || data.back() == '\n') << name << " ends inside a line";
    for (const std::string& line : splitLines(data)) {
      int t, n;
      ASSERT_TRUE(parseLine(line, t, n)) << name << ": [" << line << "]";
      ++seen[static_cast<size_t>(t) * kLines + static_cast<size_t>(n)];
      // "2024/06/13 10:59:59 ..." against the stamp's hour.
      std::string lineHour = line.substr(0, 4) + line.substr(5, 2) + line.substr(8, 2) + line.substr(11, 2);
      if (!hour.empty() && lineHour != hour) ++strays;
    }
  };
  for (const std::string& name : listDir(dir.path())) {
    if (name == "app.log") {
      take(name, readFile(dir / name), "");
      continue;
    }
    // app_YYYYMMDDhh.log.gz, never an indexed second backup of one hour.
    ASSERT_EQ(name.size(), std::string("app_2024061310.log.gz").size()) << "a second backup of one hour: " << name;
    ASSERT_TRUE(name.starts_with("app_") && name.ends_with(".log.gz")) << "left behind: " << name;
    Gzip g = gunzip(dir / name);
    ASSERT_TRUE(g.ok) << name << ": " << g.error;
    take(name, g.data, name.substr(4, 10));
    ++backups;
  }
  EXPECT_EQ(backups, static_cast<size_t>(kHours));
  size_t missing = 0, doubled = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < counts[t]; ++n) {
      uint8_t c = seen[static_cast<size_t>(t) * kLines + static_cast<size_t>(n)];
      missing += c == 0;
      doubled += c > 1;
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(doubled, 0u);
  // Only lines racing a boundary (read the clock before it, written after the rotation)
  // may sit in the next hour's file: at most one per thread per boundary.
  EXPECT_LE(strays, static_cast<size_t>(kThreads * kHours));
}

}  // namespace
}  // namespace scrollan::logging
