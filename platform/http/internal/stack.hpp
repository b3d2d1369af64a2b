// Coroutine stacks: guarded, and cached per thread, since mapping a fresh one per request
// costs more than the request.
#pragma once

#include <cstddef>

#include <boost/context/stack_context.hpp>

namespace platform::http::internal {

inline constexpr size_t kStackSize = 256 * 1024;
inline constexpr size_t kStackCacheMax = 64;

// A stack allocator for spawn that takes from and returns to the calling thread's cache.
class CachedStack {
 public:
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& s) noexcept;
};

// Frees the calling thread's cache; a thread that ran tasks calls it before it ends.
void releaseThreadStacks();
// Frees all but the keep most recently used stacks of the calling thread's cache: a loop
// that has gone quiet gives back what a burst of tasks at once left cached, each stack
// with the pages its task touched.
void trimThreadStacks(size_t keep);

// In builds with the leak checker: while a thread runs a task, the checker scans only the
// task's stack, never the thread's own nor those of waiting tasks, and would take objects
// that only those frames point to for leaks. Every task stack is shown to it as a region to
// scan; an io thread shows its own stack with these two, at its start and before it ends.
// Nothing in other builds.
void showThreadStack();
void hideThreadStack();

// The calling thread's own stack (lowest address and size); false where it is not known.
bool currentThreadStack(char*& low, size_t& size);

}  // namespace platform::http::internal
