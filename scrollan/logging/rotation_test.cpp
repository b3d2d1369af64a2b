// The rotation rules against the logger clock, from tables of cases: no file is touched.
#include "scrollan/logging/rotation.hpp"

#include "scrollan/logging/file_test_util.hpp"

namespace scrollan::logging {
namespace {

using namespace testutil;

TEST(LogFileNames, SplitsAndStamps) {
  testutil::setTimeZone("UTC");
  struct Split {
    std::string name, base, ext, pruneBase, pruneExt;
  };
  const Split splits[] = {
      {"app.log", "app", ".log", "app", ".log"},
      {"app", "app", "", "app", ""},
      {".log", ".log", "", "", ".log"},
      {"a.b.log", "a.b", ".log", "a.b", ".log"},
      {"dir.d/app", "dir", ".d/app", "dir.d/app", ""},
  };
  for (const Split& s : splits) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(nameSplit(s.name), std::make_pair(s.base, s.ext));
    EXPECT_EQ(pruneSplit(s.name), std::make_pair(s.pruneBase, s.pruneExt));
  }
  int64_t t = utc(2024, 6, 13, 14, 5);
  EXPECT_EQ(backupStr4Time(ModeHour, t), "2024061314");
  EXPECT_EQ(backupStr4Time(ModeDay, t), "20240613");
  EXPECT_EQ(backupStr4Time(7, t), "20240613");
  EXPECT_EQ(backupStr4Time(ModeMonth, t), "202406");
}

TEST(LogFileNames, CurrentPeriod) {
  testutil::setTimeZone("UTC");
  _setClock(&epochClock);
  struct Case {
    _MODE_TIME mode;
    int64_t last;
    bool current;
  };
  setNow(2024, 6, 1, 0, 30);
  const Case cases[] = {
      {ModeHour, utc(2024, 6, 1, 0, 0), true},     {ModeHour, utc(2024, 5, 31, 23, 59, 59), false},
      {ModeDay, utc(2024, 6, 1), true},            {ModeDay, utc(2024, 5, 31, 23, 59, 59), false},
      {ModeMonth, utc(2024, 6, 1), true},          {ModeMonth, utc(2024, 5, 31, 23, 59), false},
      {0, utc(2024, 6, 1, 0, 30), false},          {4, utc(2024, 6, 1, 0, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(isCurrentTime(c.mode, c.last), c.current);
  }
  timeOffset = 0;
  _setClock(nullptr);
}

// The period's start is local: a zone half an hour off the hour, and the day on which
// the clocks go forward (a 23-hour day). Each zone is tried in a month of its own, so that
// no period a thread remembers from another zone can answer.
TEST(LogFileNames, CurrentPeriodInTheLocalZone) {
  _setClock(&epochClock);
  struct Case {
    _MODE_TIME mode;
    int64_t last;
    bool current;
  };
  struct Zone {
    const char* tz;
    int64_t now;
    std::vector<Case> cases;
  };
  const Zone zones[] = {
      // 16:40 UTC is 22:10 local: the hour began at 16:30 UTC, the day at 18:30 UTC the day before.
      {"IST-5:30",
       utc(2024, 1, 15, 16, 40),
       {{ModeHour, utc(2024, 1, 15, 16, 30), true},
        {ModeHour, utc(2024, 1, 15, 16, 29, 59), false},
        {ModeDay, utc(2024, 1, 14, 18, 30), true},
        {ModeDay, utc(2024, 1, 14, 18, 29, 59), false},
        {ModeMonth, utc(2023, 12, 31, 18, 30), true},
        {ModeMonth, utc(2023, 12, 31, 18, 29, 59), false}}},
      // 10 March 2024, clocks forward at 02:00 local (07:00 UTC): the day began at 05:00 UTC
      // (EST), the hour of 12:xx EDT at 16:00 UTC.
      {"EST5EDT,M3.2.0,M11.1.0",
       utc(2024, 3, 10, 16, 20),
       {{ModeDay, utc(2024, 3, 10, 5), true},
        {ModeDay, utc(2024, 3, 10, 4, 59, 59), false},
        {ModeHour, utc(2024, 3, 10, 16), true},
        {ModeHour, utc(2024, 3, 10, 15, 59, 59), false}}},
  };
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    testutil::setTimeZone(z.tz);
    timeOffset = z.now * 1000000000LL;
    for (const Case& c : z.cases) {
      SCOPED_TRACE(static_cast<int>(c.mode));
      SCOPED_TRACE(c.last);
      EXPECT_EQ(isCurrentTime(c.mode, c.last), c.current);
    }
  }
  testutil::setTimeZone("UTC");
  timeOffset = 0;
  _setClock(nullptr);
}

// The due test of a live file, at 10:00 on 13 June 2024 by the logger clock.
TEST(LogFileRotation, DueTest) {
  testutil::setTimeZone("UTC");
  _setClock(&epochClock);
  setNow(2024, 6, 13, 10);
  const int64_t thisDay = utc(2024, 6, 13, 0, 0, 1);
  const int64_t yesterday = utc(2024, 6, 12, 23, 59, 59);
  struct Case {
    const char* label;
    RotationState s;
    bool due;
  };
  const Case cases[] = {
      {"empty, by size", {CutBySize, 0, 0, 1, 0, false}, false},
      {"empty, by time, old", {CutByTime, ModeDay, 0, 0, yesterday, false}, false},
      {"empty, retrying", {CutBySize, 0, 0, 10, 0, true}, false},
      {"below the limit", {CutBySize, 0, 9, 10, 0, false}, false},
      {"at the limit", {CutBySize, 0, 10, 10, 0, false}, true},
      {"over the limit", {CutBySize, 0, 11, 10, 0, false}, true},
      {"retrying below the limit", {CutBySize, 0, 1, 10, 0, true}, true},
      {"written today", {CutByTime, ModeDay, 5, 0, thisDay, false}, false},
      {"written yesterday", {CutByTime, ModeDay, 5, 0, yesterday, false}, true},
      {"retrying, written today", {CutByTime, ModeDay, 5, 0, thisDay, true}, true},
      {"last write unknown", {CutByTime, ModeDay, 5, 0, 0, false}, false},
      {"this hour", {CutByTime, ModeHour, 5, 0, utc(2024, 6, 13, 10), false}, false},
      {"the hour before", {CutByTime, ModeHour, 5, 0, utc(2024, 6, 13, 9, 59, 59), false}, true},
      {"this month", {CutByTime, ModeMonth, 5, 0, utc(2024, 6, 1), false}, false},
      {"the month before", {CutByTime, ModeMonth, 5, 0, utc(2024, 5, 31, 23, 59), false}, true},
      {"no such period", {CutByTime, 7, 5, 0, thisDay, false}, true},
      {"no such cut mode", {3, ModeDay, 5, 1, yesterday, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rotationDue(c.s, _time()), c.due);
  }

  // The file's own test counts its limit in units.
  fileHandler fh;
  fh._cutmode = CutBySize;
  fh._maxSize = 2;
  fh._unit = KB;
  fh._fileSize = 2 * 1024 - 1;
  EXPECT_FALSE(fh.mustBackUp());
  fh.addFileSize(1);
  EXPECT_TRUE(fh.mustBackUp());
  timeOffset = 0;
  _setClock(nullptr);
}

}  // namespace
}  // namespace scrollan::logging
