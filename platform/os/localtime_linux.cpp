// The Linux side of platform/os/localtime.hpp.
#include "platform/os/localtime.hpp"

namespace platform::os {

bool LocalTime(int64_t unixSec, std::tm& tm) {
  std::time_t tt = static_cast<std::time_t>(unixSec);
  if (localtime_r(&tt, &tm) != nullptr) return true;
  // A failed conversion may leave tm partly written, so it is cleared before returning.
  tm = std::tm{};
  return false;
}

// mktime also reads tm_isdst and writes the normalised fields back into tm.
int64_t MakeLocalTime(std::tm& tm) { return static_cast<int64_t>(std::mktime(&tm)); }

}  // namespace platform::os
