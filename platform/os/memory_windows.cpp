#include "platform/os/memory.hpp"

namespace platform::os {

// The process heap gives back what it frees by its own rules, with no per-thread arenas to
// trim by hand.
void ReleaseFreeMemory() {}

}  // namespace platform::os
