// The Windows side of platform/os/fence.hpp.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "platform/os/fence.hpp"

namespace platform::os {

// The call flushes the other processors' write queues; the caller's own side is ordered by
// the fences around it.
bool FenceAllThreads() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  FlushProcessWriteBuffers();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return true;
}

}  // namespace platform::os
