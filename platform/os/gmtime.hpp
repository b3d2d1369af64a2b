// UTC calendar time to and from time_t, safe to call from any thread.
#pragma once

#include <ctime>

namespace platform::os {

inline bool GmTime(time_t t, struct tm* out) {
#ifdef _WIN32
  return gmtime_s(out, &t) == 0;
#else
  return gmtime_r(&t, out) != nullptr;
#endif
}

// The time_t of a UTC calendar time (the inverse of GmTime).
inline time_t TimeGm(struct tm* tm) {
#ifdef _WIN32
  return _mkgmtime(tm);
#else
  return timegm(tm);
#endif
}

}  // namespace platform::os
