// When a log file is due for rotation and what its backup is stamped with: pure rules over
// the logger clock, the local calendar and the file's name, which touch no file.
#include "scrollan/logging/rotation.hpp"

#include <cstdio>
#include <ctime>

#include "platform/os/localtime.hpp"
#include "scrollan/logging/internal.hpp"

namespace scrollan::logging {

namespace os = platform::os;

namespace {

std::tm localTm(int64_t unixSec) {
  std::tm tm{};
  os::LocalTime(unixSec, tm);
  return tm;
}

}  // namespace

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

bool rotationDue(const RotationState& s, Time at) {
  if (s.size == 0) return false;
  if (s.retry) return true;
  if (s.cutmode == CutByTime) return s.lastPrint > 0 && !isCurrentTime(s.mode, s.lastPrint, at);
  if (s.cutmode == CutBySize) return s.size >= s.limit;
  return false;
}

}  // namespace scrollan::logging
