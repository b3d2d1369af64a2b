// The clock every line and every rotation decision reads: the system clock (or a test's),
// shifted by timeOffset, and its split into local calendar fields.
#include <chrono>
#include <climits>
#include <ctime>

#include "platform/os/localtime.hpp"
#include "scrollan/logging/internal.hpp"
#include "scrollan/logging/logging.hpp"

namespace scrollan::logging {

std::atomic<int64_t> timeOffset{0};

namespace {
std::atomic<Time (*)()> clockOverride{nullptr};
}  // namespace

void _setClock(Time (*now)()) { clockOverride.store(now, std::memory_order_relaxed); }

Time _time() {
  Time (*f)() = clockOverride.load(std::memory_order_relaxed);
  Time now = f != nullptr ? f() : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  int64_t off = timeOffset.load(std::memory_order_relaxed);
  if (off != 0) now += std::chrono::nanoseconds(off);
  return now;
}

LocalTime localTime(Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  // The calendar split changes at most once a second, so each thread keeps the last one:
  // keyed on the exact second, it stays right across midnight and daylight-saving changes.
  thread_local int64_t cachedSec = INT64_MIN;
  thread_local std::tm cachedTm{};
  if (sec != cachedSec) {
    std::tm tm{};
    platform::os::LocalTime(sec, tm);
    cachedTm = tm;
    cachedSec = sec;
  }
  LocalTime lt;
  lt.year = cachedTm.tm_year + 1900;
  lt.month = cachedTm.tm_mon + 1;
  lt.day = cachedTm.tm_mday;
  lt.hour = cachedTm.tm_hour;
  lt.minute = cachedTm.tm_min;
  lt.second = cachedTm.tm_sec;
  lt.nanosecond = static_cast<int>(frac);
  return lt;
}

int64_t unixSeconds(Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1000000000;
  if (ns % 1000000000 < 0) --s;
  return s;
}

}  // namespace scrollan::logging
