// HTTP dates: the one format we send, and the three formats clients may send.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/files/files_internal.hpp"
#include "platform/os/gmtime.hpp"

namespace platform::http::internal {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails the whole parse on a mismatch.
struct dateScanner {
  std::string_view s;
  bool ok = true;

  void lit(std::string_view l) {
    if (ok && s.starts_with(l)) {
      s.remove_prefix(l.size());
    } else {
      ok = false;
    }
  }
  int num(size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    int v = 0;
    while (ok && n < maxDigits && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < minDigits) ok = false;
    s.remove_prefix(std::min(n, s.size()));
    return v;
  }
  template <size_t N>
  int name(const char* const (&names)[N]) {
    for (size_t i = 0; ok && i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(std::strlen(names[i]));
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  void zone() {
    size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    if (n < 3) ok = false;
    s.remove_prefix(n);
  }
  void clock(struct tm* tm) {
    tm->tm_hour = num(2, 2);
    lit(":");
    tm->tm_min = num(2, 2);
    lit(":");
    tm->tm_sec = num(2, 2);
  }
};

}  // namespace

std::string FormatHTTPDate(time_t t) {
  struct tm tm {};
  os::GmTime(t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<time_t> ParseHTTPDate(std::string_view text) {
  auto finish = [](dateScanner& d, struct tm& tm) -> std::optional<time_t> {
    if (!d.ok || !d.s.empty()) return std::nullopt;
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (tm.tm_mday < 1 || tm.tm_mday > kMonthDays[tm.tm_mon] || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 59) {
      return std::nullopt;
    }
    int y = tm.tm_year + 1900;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) return std::nullopt;
    return os::TimeGm(&tm);
  };
  {
    // Sun, 06 Nov 1994 08:49:37 GMT
    dateScanner d{text};
    struct tm tm {};
    d.name(kDays);
    d.lit(", ");
    tm.tm_mday = d.num(2, 2);
    d.lit(" ");
    tm.tm_mon = d.name(kMonths);
    d.lit(" ");
    tm.tm_year = d.num(4, 4) - 1900;
    d.lit(" ");
    d.clock(&tm);
    d.lit(" GMT");
    if (auto t = finish(d, tm)) return t;
  }
  {
    // Sunday, 06-Nov-94 08:49:37 GMT
    dateScanner d{text};
    struct tm tm {};
    d.name(kLongDays);
    d.lit(", ");
    tm.tm_mday = d.num(2, 2);
    d.lit("-");
    tm.tm_mon = d.name(kMonths);
    d.lit("-");
    int yy = d.num(2, 2);
    tm.tm_year = yy >= 69 ? yy : yy + 100;
    d.lit(" ");
    d.clock(&tm);
    d.lit(" ");
    d.zone();
    if (auto t = finish(d, tm)) return t;
  }
  {
    // Sun Nov  6 08:49:37 1994
    dateScanner d{text};
    struct tm tm {};
    d.name(kDays);
    d.lit(" ");
    tm.tm_mon = d.name(kMonths);
    d.lit(" ");
    if (d.s.starts_with(" ")) d.s.remove_prefix(1);
    tm.tm_mday = d.num(1, 2);
    d.lit(" ");
    d.clock(&tm);
    d.lit(" ");
    tm.tm_year = d.num(4, 4) - 1900;
    if (auto t = finish(d, tm)) return t;
  }
  return std::nullopt;
}

}  // namespace platform::http::internal
