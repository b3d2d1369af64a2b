// Many threads through a small, compressed, size-rotated file: no line may be lost,
// doubled or cut across the rotations.
#include <charconv>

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

}  // namespace
}  // namespace scrollan::logging
