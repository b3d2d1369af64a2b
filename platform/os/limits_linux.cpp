/*
 * Works best-effort: a failed read or write of the limit leaves it unchanged and unreported.
 */
#include <sys/resource.h>

#include "platform/os/limits.hpp"

namespace platform::os {

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace platform::os
