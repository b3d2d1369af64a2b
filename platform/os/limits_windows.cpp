// Windows has no per-process limit on open sockets to raise.
#include "platform/os/limits.hpp"

namespace platform::os {

void RaiseOpenFileLimit() {}

}  // namespace platform::os
