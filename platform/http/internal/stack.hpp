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

}  // namespace platform::http::internal
