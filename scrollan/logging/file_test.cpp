#include <memory>

#include "platform/os/testing.hpp"
#include "platform/os/wait_testing.hpp"
#include "scrollan/logging/file_test_util.hpp"

namespace scrollan::logging {
namespace {

using namespace testutil;

class LogFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::setTimeZone("UTC");
  }
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    _setClock(&epochClock);
    setNow(2024, 6, 13, 10);
    l = NewLogger();
    l->SetConsole(false);
    l->SetFormat(FmtRaw);
  }
  void TearDown() override {
    l->CloseFile();
    EXPECT_TRUE(drainBackground());
    timeOffset = 0;
    _setClock(nullptr);
  }
  void logAt(int64_t unixSec, const std::string& line) {
    timeOffset = unixSec * 1000000000LL;
    l->Error(line);
  }

  TempDir dir;
  std::shared_ptr<Logging> l;
};

struct Step {
  int64_t at;
  std::string line;
};

struct WorkedCase {
  const char* label;
  _CUTMODE cut;
  _MODE_TIME mode;
  bool gzip;
  std::vector<std::pair<std::string, std::string>> existing;
  std::vector<Step> steps;
  // Final backup names (".gz" included when compressed) and the lines each holds.
  std::vector<std::pair<std::string, std::string>> backups;
  std::string live;
};

TEST_F(LogFileTest, RotatesToTheNamesOfTheWorkedExample) {
  const int64_t t0 = utc(2024, 6, 13, 10);
  // Size rows use a 20-byte limit: the first rotation's file reaches it exactly, the
  // second's crosses it; the line that does so stays in the old file.
  const std::vector<Step> sizeSteps = {
      {t0, "123456789"}, {t0, "abcdefghi"}, {t0, "x"}, {t0, "0123456789abcdefghi"}, {t0, "last"}};
  const std::vector<Step> daySteps = {{utc(2024, 6, 13, 10), "d1"},
                                      {utc(2024, 6, 13, 23, 59, 59), "d2"},
                                      {utc(2024, 6, 14, 0, 0, 5), "d3"},
                                      {utc(2024, 6, 15, 8), "d4"}};
  const WorkedCase cases[] = {
      {"size", CutBySize, 0, false, {}, sizeSteps,
       {{"app_1.log", "123456789\nabcdefghi\n"}, {"app_2.log", "x\n0123456789abcdefghi\n"}}, "last\n"},
      {"size gzip", CutBySize, 0, true, {}, sizeSteps,
       {{"app_1.log.gz", "123456789\nabcdefghi\n"}, {"app_2.log.gz", "x\n0123456789abcdefghi\n"}}, "last\n"},
      {"day", CutByTime, ModeDay, false, {}, daySteps,
       {{"app_20240613.log", "d1\nd2\n"}, {"app_20240614.log", "d3\n"}}, "d4\n"},
      {"day gzip", CutByTime, ModeDay, true, {}, daySteps,
       {{"app_20240613.log.gz", "d1\nd2\n"}, {"app_20240614.log.gz", "d3\n"}}, "d4\n"},
      {"hour", CutByTime, ModeHour, false, {},
       {{utc(2024, 6, 13, 14, 5), "h1"}, {utc(2024, 6, 13, 14, 59, 59), "h2"}, {utc(2024, 6, 13, 15), "h3"}},
       {{"app_2024061314.log", "h1\nh2\n"}}, "h3\n"},
      {"month", CutByTime, ModeMonth, false, {},
       {{utc(2024, 5, 31, 23, 59), "m1"}, {utc(2024, 6, 1), "m2"}}, {{"app_202405.log", "m1\n"}}, "m2\n"},
      {"taken stamp", CutByTime, ModeDay, false, {{"app_20240613.log", "old\n"}},
       {{utc(2024, 6, 13, 10), "t1"},
        {utc(2024, 6, 14, 10), "t2"},
        {utc(2024, 6, 13, 11), "t3"},
        {utc(2024, 6, 14, 11), "t4"}},
       {{"app_20240613.log", "old\n"}, {"app_20240613_1.log", "t1\n"}, {"app_20240613_2.log", "t2\nt3\n"}},
       "t4\n"},
      {"taken stamp gzip", CutByTime, ModeDay, true, {{"app_20240613.log.gz", "not read"}},
       {{utc(2024, 6, 13, 10), "t1"}, {utc(2024, 6, 14, 10), "t2"}},
       {{"app_20240613.log.gz", ""}, {"app_20240613_1.log.gz", "t1\n"}}, "t2\n"},
  };
  for (const WorkedCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    auto lg = NewLogger();
    lg->SetConsole(false);
    lg->SetFormat(FmtRaw);
    for (const auto& [name, text] : c.existing) writeFile(d / name, text);
    lg->SetGzipOn(c.gzip);
    kettrin::Error err = c.cut == CutBySize ? lg->SetRollingFile(d.path(), "app.log", 20, B)
                                            : lg->SetRollingByTime(d.path(), "app.log", c.mode);
    ASSERT_FALSE(err) << err.Text();
    for (const Step& s : c.steps) {
      timeOffset = s.at * 1000000000LL;
      lg->Error(s.line);
    }
    ASSERT_TRUE(drainBackground());
    std::vector<std::string> want = {"app.log"};
    for (const auto& b : c.backups) want.push_back(b.first);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listDir(d.path()), want);
    EXPECT_EQ(readFile(d / "app.log"), c.live);
    for (const auto& [name, text] : c.backups) {
      SCOPED_TRACE(name);
      bool preexisting = false;
      for (const auto& e : c.existing) preexisting |= e.first == name;
      if (preexisting) continue;
      if (name.ends_with(".gz")) {
        Gzip g = gunzip(d / name);
        ASSERT_TRUE(g.ok) << g.error;
        EXPECT_EQ(g.data, text);
        EXPECT_EQ(g.name, name.substr(0, name.size() - 3));
        EXPECT_EQ(g.mtime, 0u);
        EXPECT_EQ(g.os, 255);
        EXPECT_TRUE(g.singleMember);
      } else {
        EXPECT_EQ(readFile(d / name), text);
      }
    }
    lg->CloseFile();
  }
}

TEST_F(LogFileTest, EmptyFileNeverRotates) {
  struct Case {
    const char* label;
    std::function<kettrin::Error()> configure;
  };
  const Case cases[] = {
      {"one-byte limit", [&] { return l->SetRollingFile(dir.path(), "app.log", 1, B); }},
      {"a day old", [&] { return l->SetRollingDaily(dir.path(), "app.log"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(dir / "app.log", "");
    setMtime(dir / "app.log", utc(2020, 1, 1));
    ASSERT_FALSE(c.configure());
    EXPECT_FALSE(l->_filehandler->mustBackUp());
    l->Error("first");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"app.log"});
    EXPECT_EQ(readFile(dir / "app.log"), "first\n");
    l->CloseFile();
    std::filesystem::remove(dir / "app.log");
  }
}

TEST_F(LogFileTest, StaleLiveFileRotatesUnderItsOwnModificationTime) {
  writeFile(dir / "app.log", "old\n");
  setMtime(dir / "app.log", utc(2024, 6, 12, 12));
  ASSERT_FALSE(l->SetRollingDaily(dir.path(), "app.log"));
  l->Error("new");
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"app.log", "app_20240612.log"}));
  EXPECT_EQ(readFile(dir / "app_20240612.log"), "old\n");
  EXPECT_EQ(readFile(dir / "app.log"), "new\n");
}

TEST_F(LogFileTest, KeepingOneCompressedBackupReusesTheFreedIndex) {
  l->SetGzipOn(true);
  ASSERT_FALSE(l->SetRollingFileLoop(dir.path(), "app.log", 4, B, 1));
  l->Error("line");
  const char* expected[] = {"app_1.log.gz", "app_2.log.gz", "app_3.log.gz", "app_2.log.gz", "app_3.log.gz"};
  int64_t stamp = utc(2024, 1, 1);
  for (const char* name : expected) {
    l->Error("line");  // the file is due: this line rotates it
    ASSERT_TRUE(drainBackground());
    ASSERT_EQ(listDir(dir.path()), (std::vector<std::string>{"app.log", name}));
    // The survivor must be the oldest at the next pruning, whatever the clock's grain.
    setMtime(dir / name, stamp++);
  }
}

TEST_F(LogFileTest, NameStartingWithADotIsNamedWholeAndNeverPruned) {
  ASSERT_FALSE(l->SetRollingFileLoop(dir.path(), ".log", 4, B, 1));
  for (int i = 0; i < 4; ++i) l->Error("line");
  ASSERT_TRUE(drainBackground());
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{".log", ".log_1", ".log_2", ".log_3"}));
}

TEST_F(LogFileTest, TwoThreadsFindingRotationDueRotateOnce) {
  // Due after the first line; both later lines together stay under the limit.
  ASSERT_FALSE(l->SetRollingFile(dir.path(), "app.log", 20, B));
  l->Error("an old line long enough");
  ASSERT_TRUE(l->_filehandler->mustBackUp());
  // Both threads find the rotation due before either rotates.
  platform::os::testing::Meeting bothDue(2);
  auto worker = [&](const char* line) {
    bool due = l->_filehandler->mustBackUp();
    bothDue.ArriveAndWait("both threads to find the rotation due");
    if (due) l->backUp();
    l->Error(line);
  };
  std::thread a(worker, "from a");
  std::thread b(worker, "from b");
  a.join();
  b.join();
  ASSERT_TRUE(drainBackground());
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"app.log", "app_1.log"}));
  EXPECT_EQ(readFile(dir / "app_1.log"), "an old line long enough\n");
  std::string live = readFile(dir / "app.log");
  EXPECT_EQ(countOf(live, "from a\n"), 1u) << live;
  EXPECT_EQ(countOf(live, "from b\n"), 1u) << live;
}

TEST_F(LogFileTest, FileLinesFollowTheLoggersLayout) {
  struct Case {
    _FORMAT format;
    std::string formatter;
    std::string line;
  };
  const Case cases[] = {
      {FmtRaw, std::string(kDefaultFormatter), "a 1 b\n"},
      {FmtDate | FmtTime, std::string(kDefaultFormatter), "2024/06/13 10:00:00 a1b\n"},
      {FmtLevel | FmtTime, std::string(kDefaultFormatter), "[ERROR]10:00:00 a1b\n"},
      {FmtLevel, "{level}|{message}", "[ERROR]|a1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    l->CloseFile();  // an open file cannot be removed everywhere
    std::filesystem::remove(dir / "app.log");
    l->SetFormat(c.format);
    l->SetFormatter(c.formatter);
    ASSERT_FALSE(l->SetRollingDaily(dir.path(), "app.log"));
    l->Error("a", 1, "b");
    EXPECT_EQ(readFile(dir / "app.log"), c.line);
  }
}

// A rotation that cannot move the live file is reported, and the lines keep reaching the
// file: the one that found it due and every later one.
TEST_F(LogFileTest, FailedRotationIsReportedAndTheFileKeepsItsLines) {
  struct Case {
    const char* label;
    std::string fileName;
    std::function<kettrin::Error(Logging*, const std::string&)> configure;
    std::function<void(const std::string&)> breakIt;
    std::string errorText;
  };
  const std::string longName = std::string(250, 'n') + ".log";
  const Case cases[] = {
      {"backup name too long", longName,
       [&](Logging* lg, const std::string& d) { return lg->SetRollingDaily(d, longName); },
       [](const std::string&) {}, platform::os::testing::NameTooLongText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    auto lg = NewLogger();
    lg->SetFormat(FmtLevel | FmtDate | FmtTime | FmtShortFile);
    ASSERT_FALSE(c.configure(lg.get(), d.path()));
    setNow(2024, 6, 13, 10);
    lg->Error("L1");
    c.breakIt(d.path());
    setNow(2024, 6, 14, 10);
    StdoutCapture cap;
    lg->Error("L2");
    lg->Error("L3");
    std::string out = cap.Take();
    ASSERT_TRUE(drainBackground());
    EXPECT_GE(countOf(out, "[ERROR]"), 3u) << out;  // a report, and the console lines
    EXPECT_NE(out.find("file.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find("rename "), std::string::npos) << out;
    EXPECT_NE(out.find(c.errorText), std::string::npos) << out;
    EXPECT_NE(out.find("L3\n"), std::string::npos) << out;  // console goes on
    std::string all;
    for (const std::string& n : listDir(d.path())) all += readFile(d / n);
    EXPECT_EQ(countOf(all, " L2\n"), 1u) << all;
    EXPECT_EQ(countOf(all, " L3\n"), 1u) << all;
    lg->CloseFile();
  }
}

TEST_F(LogFileTest, PersistentRotationFailureIsReportedOnEveryAttemptUnderTheOldStamp) {
  const std::string name = std::string(250, 'n') + ".log";
  ASSERT_FALSE(l->SetRollingDaily(dir.path(), name));
  l->Error("L1");
  setNow(2024, 6, 14, 10);
  StdoutCapture cap;
  l->Error("L2");
  l->Error("L3");
  std::string out = cap.Take();
  EXPECT_EQ(countOf(out, "rename "), 2u) << out;
  EXPECT_EQ(readFile(dir / name), "L1\nL2\nL3\n");
  EXPECT_EQ(l->_filehandler->_lastPrint.load(), utc(2024, 6, 13, 10));
}

TEST_F(LogFileTest, RefusedSettingsChangeNothing) {
  ASSERT_FALSE(l->SetRollingFile(dir.path(), "good.log", 1, MB));
  struct Case {
    const char* label;
    std::function<kettrin::Error()> apply;
    std::string error;
  };
  const std::string d = dir.path();
  const Case cases[] = {
      {"empty directory", [&] { return l->SetRollingDaily("", "app.log"); }, "log filePath is null or error"},
      {"empty name", [&] { return l->SetRollingFile(d, "", 1, MB); }, "log filePath is null or error"},
      {"zero size", [&] { return l->SetRollingFile(d, "app.log", 0, MB); }, "log file size limit must be positive"},
      {"zero unit", [&] { return l->SetRollingFileLoop(d, "app.log", 5, 0, 3); },
       "log file size limit must be positive"},
      {"size overflow", [&] { return l->SetRollingFile(d, "app.log", INT64_MAX / 2, GB); },
       "log file size limit must be positive"},
      {"period 0", [&] { return l->SetRollingByTime(d, "app.log", 0); },
       "log rotation period must be ModeHour, ModeDay or ModeMonth"},
      {"period 4", [&] { return l->SetRollingByTime(d, "app.log", 4); },
       "log rotation period must be ModeHour, ModeDay or ModeMonth"},
      {"cut mode 3",
       [&] {
         Option o;
         o.FileDir = d;
         o.FileName = "app.log";
         o.CutMode = 3;
         o.Level = LevelFatal;
         return l->SetOption(o);
       },
       "log cut mode must be CutByTime or CutBySize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kettrin::Error err = c.apply();
    EXPECT_EQ(err.Text(), c.error);
  }
  EXPECT_EQ(l->_level.load(), LevelAll);
  l->Error("still here");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"good.log"});
  EXPECT_EQ(readFile(dir / "good.log"), "still here\n");
}

TEST_F(LogFileTest, SetOptionSetsEverythingAndReplacesTheFile) {
  ASSERT_FALSE(l->SetRollingDaily(dir.path(), "first.log"));
  Option o;
  o.Level = LevelInfo;
  o.Format = FmtLevel;
  o.Console = false;
  o.FileDir = dir / "sub/deeper";
  o.FileName = "app.log";
  o.CutMode = CutBySize;
  o.MaxSize = 1;
  o.Unit = KB;
  o.MaxBackup = 2;
  o.Gzip = true;
  ASSERT_FALSE(l->SetOption(o));
  EXPECT_EQ(l->_filehandler->_fileHandle >= 0, true);
  EXPECT_EQ(l->_filehandler->_maxSize * l->_filehandler->_unit, 1024);
  EXPECT_EQ(l->_filehandler->_maxbackup, 2);
  EXPECT_TRUE(l->_filehandler->_gzip);
  EXPECT_EQ(l->_level.load(), LevelInfo);
  l->Error("x");
  EXPECT_EQ(readFile(dir / "sub/deeper/app.log"), "[ERROR]x\n");
  EXPECT_EQ(readFile(dir / "first.log"), "");

  // No file at all turns file output off.
  Option off;
  off.Console = false;
  ASSERT_FALSE(l->SetOption(off));
  EXPECT_FALSE(l->_isFileWell.load());
  l->Error("y");
  EXPECT_EQ(readFile(dir / "sub/deeper/app.log"), "[ERROR]x\n");
}

TEST_F(LogFileTest, UnusableLogPathIsReportedAndConsoleGoesOn) {
  struct Case {
    const char* label;
    std::function<void()> prepare;
    std::string dir, name, error;
  };
  const Case cases[] = {
      {"path is a directory", [&] { std::filesystem::create_directory(dir / "app.log"); }, dir.path(), "app.log",
       platform::os::testing::OpenDirectoryText()},
      {"directory under a file", [&] { writeFile(dir / "plain", "x"); }, dir / "plain/logs", "app.log",
       platform::os::testing::PathThroughFileText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    l->SetConsole(true);
    StdoutCapture cap;
    kettrin::Error err = l->SetRollingDaily(c.dir, c.name);
    l->Error("console line");
    std::string out = cap.Take();
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    EXPECT_FALSE(l->_isFileWell.load());
    // The open failure is reported in the library's own fixed layout.
    EXPECT_NE(out.find("[ERROR]2024/06/13 10:00:00 file.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_NE(out.find("console line\n"), std::string::npos) << out;
  }
}

// A full disk, simulated by a file size limit: the failure is reported once, the file
// keeps the whole lines that fitted and no part of the one that did not, and the console
// goes on.
TEST_F(LogFileTest, FullDiskIsReportedOnceAndKeepsWholeLines) {
  ASSERT_FALSE(l->SetRollingFile(dir.path(), "app.log", 1, MB));
  if (!platform::os::testing::SetFileSizeLimit(64 * 1024)) {
    platform::os::testing::RestoreFileSizeLimit();
    GTEST_SKIP() << "no per-process file size limit on this system";
  }
  std::string expected;
  std::string out;
  {
    StdoutCapture cap;
    for (int i = 0; i < 3000; ++i) {
      std::string line = "line number " + std::to_string(i) + " of the full-disk run";
      expected += line + "\n";
      l->Error(line);
    }
    l->SetConsole(true);
    l->Error("console still works");
    out = cap.Take();
  }
  platform::os::testing::RestoreFileSizeLimit();
  EXPECT_EQ(countOf(out, "File too large"), 1u) << out;
  EXPECT_NE(out.find("console still works\n"), std::string::npos) << out;
  std::string file = readFile(dir / "app.log");
  EXPECT_LE(file.size(), 64u * 1024);
  EXPECT_GT(file.size(), 64u * 1024 - 64);
  EXPECT_EQ(file.back(), '\n');
  // A shorter line may still fit where a longer one did not.
  std::string lines = file;
  if (lines.ends_with("\nconsole still works\n")) lines.resize(lines.size() - 20);
  EXPECT_EQ(expected.compare(0, lines.size(), lines), 0) << file.substr(file.size() > 200 ? file.size() - 200 : 0);
  // Room again: the next line follows the last whole one.
  l->SetConsole(false);
  l->Error("room again");
  EXPECT_EQ(readFile(dir / "app.log"), file + "room again\n");
}

// The live file, or its whole directory, removed or moved away while logging: the next
// line after a second notices, reopens the file at its path (making the directory again)
// and says so once; the lines from then on are on disk.
TEST_F(LogFileTest, RemovedFileOrDirectoryIsReopened) {
  struct Case {
    const char* label;
    bool removesOpenFile;  // not every system lets a name be removed while it is open
    std::function<void(const std::string&)> breakIt;
  };
  const Case cases[] = {
      {"file removed", true,
       [](const std::string& d) {
         std::error_code ec;
         std::filesystem::remove(d + "/logs/app.log", ec);
         ASSERT_FALSE(ec) << ec.message();
       }},
      {"directory removed", true, [](const std::string& d) { std::filesystem::remove_all(d + "/logs"); }},
      {"file moved away", false,
       [](const std::string& d) { std::filesystem::rename(d + "/logs/app.log", d + "/moved"); }},
      {"file replaced", false, [](const std::string& d) {
         std::filesystem::rename(d + "/logs/app.log", d + "/moved");
         writeFile(d + "/logs/app.log", "new\n");
       }},
  };
  const int64_t t0 = utc(2024, 6, 13, 10);
  for (const Case& c : cases) {
    if (c.removesOpenFile && !platform::os::testing::OpenFilesCanBeRemoved()) continue;
    SCOPED_TRACE(c.label);
    TempDir d;
    auto lg = NewLogger();
    lg->SetConsole(false);
    lg->SetFormat(FmtRaw);
    timeOffset = t0 * 1000000000LL;
    ASSERT_FALSE(lg->SetRollingDaily(d / "logs", "app.log"));
    lg->Error("L1");
    c.breakIt(d.path());
    StdoutCapture cap;
    lg->Error("L2");  // within the second: not looked at yet
    timeOffset = t0 * 1000000000LL + 1100000000LL;
    lg->Error("L3");
    timeOffset = t0 * 1000000000LL + 2500000000LL;
    lg->Error("L4");
    std::string out = cap.Take();
    EXPECT_EQ(countOf(out, "reopened"), 1u) << out;
    EXPECT_NE(out.find("logs/app.log was removed or replaced; reopened\n"), std::string::npos) << out;
    std::string live = readFile(d / "logs/app.log");
    EXPECT_TRUE(live.ends_with("L3\nL4\n")) << live;
    EXPECT_EQ(countOf(live, "L1"), 0u) << live;
    lg->CloseFile();
  }
}

// Backups that an earlier run left uncompressed (it was killed, or ended, before their
// turn) are compressed when the file is opened with compression on; a plain backup whose
// compressed copy is complete is removed, one whose copy was cut short is compressed
// again, and nothing the library would not have named is touched.
TEST_F(LogFileTest, LeftoverBackupsAreCompressedWhenTheFileIsOpened) {
  const std::string body = "line one\nline two\n";
  writeFile(dir / "app_1.log", body);
  writeFile(dir / "app_20240612.log", body);
  writeFile(dir / "app_20240612_3.log", body);
  // Killed after the copy was complete, before the plain file was removed.
  writeFile(dir / "app_2.log", body);
  ASSERT_EQ(lgzip(dir / "app_2.log.gz", "app_2.log", dir / "app_2.log"), kettrin::Error());
  // Killed while compressing: a cut copy.
  writeFile(dir / "app_4.log", body);
  ASSERT_EQ(lgzip(dir / "app_4.log.gz", "app_4.log", dir / "app_4.log"), kettrin::Error());
  std::string whole = readFile(dir / "app_4.log.gz");
  writeFile(dir / "app_4.log.gz", whole.substr(0, whole.size() / 2));
  // Made while compression was off, beside a compressed backup of other lines.
  writeFile(dir / "app_5.log", "other\n");
  ASSERT_EQ(lgzip(dir / "app_5.log.gz", "app_5.log", dir / "app_1.log"), kettrin::Error());
  // Not names of this file's backups.
  const char* foreign[] = {"app_x.log", "app_1.log.bak", "other_1.log", "app_1_2_3.log", "app.log.1"};
  for (const char* n : foreign) writeFile(dir / n, "keep");

  l->SetGzipOn(true);
  ASSERT_FALSE(l->SetRollingFile(dir.path(), "app.log", 1, MB));
  ASSERT_TRUE(drainBackground());
  std::vector<std::string> want = {"app.log",          "app_1.log.gz", "app_20240612.log.gz", "app_20240612_3.log.gz",
                                   "app_2.log.gz",     "app_4.log.gz", "app_5.log",           "app_5.log.gz"};
  for (const char* n : foreign) want.push_back(n);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(dir.path()), want);
  for (const char* n : {"app_1.log", "app_20240612.log", "app_20240612_3.log", "app_2.log", "app_4.log"}) {
    SCOPED_TRACE(n);
    Gzip g = gunzip(dir / (std::string(n) + ".gz"));
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.data, body);
    EXPECT_EQ(g.name, n);
  }
  EXPECT_EQ(readFile(dir / "app_5.log"), "other\n");
  for (const char* n : foreign) EXPECT_EQ(readFile(dir / n), "keep") << n;
}

// CloseFile returns only once the backups queued so far are compressed (within its wait).
TEST_F(LogFileTest, CloseFileFinishesTheQueuedCompression) {
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "a line of some length to compress, number " + std::to_string(i) + "\n";
  for (int i = 1; i <= 8; ++i) writeFile(dir / ("app_" + std::to_string(i) + ".log"), big);
  l->SetGzipOn(true);
  ASSERT_FALSE(l->SetRollingFile(dir.path(), "app.log", 64, KB));
  for (int i = 0; i < 5000; ++i) l->Error("line ", i, " of the closing run, long enough to rotate often");
  ASSERT_FALSE(l->CloseFile());
  for (const std::string& n : listDir(dir.path())) {
    EXPECT_TRUE(n == "app.log" || n.ends_with(".log.gz")) << n;
  }
}

TEST(LogFileBackups, PatternThatDoesNotCompileMatchesNothing) {
  EXPECT_FALSE(_matchString("(", "("));
  EXPECT_TRUE(_matchString("^a_[\\d]{1,}$", "a_12"));
}

}  // namespace
}  // namespace scrollan::logging

namespace scrollan::logging {
namespace {

using namespace testutil;

// The child side of the tests below, run in a process of its own: logs numbered lines
// through a small compressed file, then ends the way the parent asked.
TEST(LogFileChild, LogsThenEnds) {
  const char* dir = std::getenv("SCROLLAN_LOG_CHILD_DIR");
  const char* lines = std::getenv("SCROLLAN_LOG_CHILD_LINES");
  if (dir == nullptr || lines == nullptr) GTEST_SKIP() << "run by the parent tests only";
  auto l = NewLogger();
  l->SetConsole(false);
  l->SetFormat(FmtRaw);
  l->SetGzipOn(true);
  ASSERT_FALSE(l->SetRollingFile(dir, "app.log", 256, KB));
  const int n = std::atoi(lines);
  for (int i = 0; i < n; ++i) l->Error("child line", i, "of a run that ends before its backups are compressed");
  // A normal exit, without the logger's own close: what the process end does alone.
  std::exit(0);
}

int64_t spawnChild(const std::string& dir, int lines) {
  return platform::os::testing::SpawnSelf(
      {"--gtest_filter=LogFileChild.LogsThenEnds"},
      {"SCROLLAN_LOG_CHILD_DIR=" + dir, "SCROLLAN_LOG_CHILD_LINES=" + std::to_string(lines), "TZ=UTC"});
}

// Every "child line N" once, N from 0 up without a gap; plain backups left over.
struct Found {
  int lines = 0;
  int missingOrDoubled = 0;
  int plainBackups = 0;
};

Found readBack(const std::string& dir) {
  std::vector<int> seen;
  Found f;
  for (const std::string& name : listDir(dir)) {
    std::string data;
    if (name.ends_with(".gz")) {
      Gzip g = gunzip(dir + "/" + name);
      if (!g.ok) ++f.missingOrDoubled;
      data = g.data;
    } else {
      if (name != "app.log") ++f.plainBackups;
      data = readFile(dir + "/" + name);
    }
    for (const std::string& line : splitLines(data)) {
      int n = std::atoi(line.c_str() + std::string("child line ").size());
      if (n >= static_cast<int>(seen.size())) seen.resize(static_cast<size_t>(n) + 1);
      ++seen[static_cast<size_t>(n)];
    }
  }
  f.lines = static_cast<int>(seen.size());
  for (int c : seen) f.missingOrDoubled += c != 1;
  return f;
}

// A process that ends normally right after its last rotation leaves no backup
// uncompressed: the end of the process waits for the queued work.
TEST(LogFileProcessEnd, NormalExitFinishesCompression) {
  if (!platform::os::testing::CanSpawnSelf()) GTEST_SKIP() << "no child processes on this system yet";
  TempDir dir;
  constexpr int kLines = 100000;
  int64_t pid = spawnChild(dir.path(), kLines);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(platform::os::testing::WaitChild(pid), 0);
  Found f = readBack(dir.path());
  EXPECT_EQ(f.lines, kLines);
  EXPECT_EQ(f.missingOrDoubled, 0);
  EXPECT_EQ(f.plainBackups, 0);
}

// Killed while compressing: the next run that opens the file with compression on finishes
// the job, and no line ends up twice (a plain backup beside its complete copy) or lost.
TEST(LogFileProcessEnd, KilledDuringCompressionIsFinishedByTheNextRun) {
  if (!platform::os::testing::CanSpawnSelf()) GTEST_SKIP() << "no child processes on this system yet";
  // The kill can land just after the backup it caught has been compressed (a slow kill, as
  // under Wine, makes that likelier): then the child is run again, in a fresh folder.
  std::unique_ptr<TempDir> dirp;
  Found before;
  bool caught = false;
  for (int attempt = 0; attempt < 5 && before.plainBackups == 0; attempt++) {
    dirp = std::make_unique<TempDir>();
    const TempDir& dir = *dirp;
    int64_t pid = spawnChild(dir.path(), 2000000);
    ASSERT_GT(pid, 0);
    // Wait (bounded) until a backup is being compressed: its plain file and its .gz both there.
    caught = waitFor(
        [&] {
          for (const std::string& n : listDir(dir.path())) {
            if (n.ends_with(".gz") && isFileExist(dir / n.substr(0, n.size() - 3))) return true;
          }
          return false;
        },
        10000);
    platform::os::testing::KillChild(pid);
    ASSERT_GE(platform::os::testing::WaitChild(pid), 0);
    before = readBack(dir.path());
  }
  ASSERT_GT(before.plainBackups, 0) << "no run was killed with a backup still being compressed";
  const TempDir& dir = *dirp;

  auto l = NewLogger();
  l->SetConsole(false);
  l->SetGzipOn(true);
  ASSERT_FALSE(l->SetRollingFile(dir.path(), "app.log", 256, KB));
  ASSERT_FALSE(l->CloseFile());
  Found after = readBack(dir.path());
  EXPECT_EQ(after.plainBackups, 0);
  EXPECT_EQ(after.missingOrDoubled, 0);
  EXPECT_EQ(after.lines, before.lines);
  RecordProperty("caught_mid_compression", caught ? "yes" : "no");
}

}  // namespace
}  // namespace scrollan::logging
