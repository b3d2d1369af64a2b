// The Linux side of platform/os/fence.hpp: the kernel's membarrier call, in its expedited form
// (interrupts of the processors running the process's threads, not a wait for every processor).
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os/fence.hpp"

namespace platform::os {

namespace {

long membarrier(int cmd) { return syscall(__NR_membarrier, cmd, 0U, 0); }

// The expedited fence needs the process registered for it once; kernels before 4.14, and
// sandboxes that filter the call, leave it unavailable for good.
bool registered() {
  static const bool ok = [] {
    const long cmds = membarrier(MEMBARRIER_CMD_QUERY);
    return cmds >= 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return ok;
}

}  // namespace

bool FenceAllThreads() { return registered() && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0; }

}  // namespace platform::os
