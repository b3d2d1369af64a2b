// What the process's allocator keeps for itself.
#pragma once

namespace platform::os {

// Gives back to the system the memory that has been freed but that the allocator keeps, in
// every thread's arena, so that a burst of work that has passed stops showing in the
// process's resident size. It walks the whole heap, holding each arena's lock in turn while
// it walks that arena: call it once a burst is over, never on the way of each request.
// Nothing to do where the allocator has no such call (Windows, C libraries other than
// glibc's).
void ReleaseFreeMemory();

}  // namespace platform::os
