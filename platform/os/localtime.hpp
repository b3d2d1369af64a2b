// The local calendar, as the logging library needs it.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform::os {

// Splits Unix seconds into local calendar fields; false (and tm zeroed) when it cannot.
bool LocalTime(int64_t unixSec, std::tm& tm);
// The Unix seconds of local calendar fields (as mktime: out-of-range fields are normalised).
int64_t MakeLocalTime(std::tm& tm);

}  // namespace platform::os
