#include "platform/http/internal/stack.hpp"

#include <vector>

// Boost.Context's Windows stack header uses BOOST_ASSERT without including it.
#include <boost/assert.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

namespace platform::http::internal {
namespace {

struct StackCache {
  std::vector<boost::context::stack_context> free;
  ~StackCache() {
    boost::context::protected_fixedsize_stack a(kStackSize);
    for (auto& s : free) a.deallocate(s);
  }
};
thread_local StackCache t_stacks;

}  // namespace

boost::context::stack_context CachedStack::allocate() {
  auto& c = t_stacks.free;
  if (!c.empty()) {
    auto s = c.back();
    c.pop_back();
    return s;
  }
  return boost::context::protected_fixedsize_stack(kStackSize).allocate();
}

void CachedStack::deallocate(boost::context::stack_context& s) noexcept {
  auto& c = t_stacks.free;
  if (c.size() < kStackCacheMax) {
    c.push_back(s);
    return;
  }
  boost::context::protected_fixedsize_stack(kStackSize).deallocate(s);
}

}  // namespace platform::http::internal
