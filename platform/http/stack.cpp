#include "platform/http/internal/stack.hpp"

#include <vector>

// Boost.Context's Windows stack header uses BOOST_ASSERT without including it.
#include <boost/assert.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

namespace platform::http::internal {
namespace {

// A plain pointer, emptied by the thread itself (releaseThreadStacks) rather than by a
// thread_local destructor: under MinGW's runtime such a destructor, run as an io thread
// ended, crashed every server's close on Windows.
using StackList = std::vector<boost::context::stack_context>;
constinit thread_local StackList* t_stacks = nullptr;

StackList& stacks() {
  if (t_stacks == nullptr) t_stacks = new StackList;
  return *t_stacks;
}

}  // namespace

boost::context::stack_context CachedStack::allocate() {
  auto& c = stacks();
  if (!c.empty()) {
    auto s = c.back();
    c.pop_back();
    return s;
  }
  return boost::context::protected_fixedsize_stack(kStackSize).allocate();
}

void CachedStack::deallocate(boost::context::stack_context& s) noexcept {
  auto& c = stacks();
  if (c.size() < kStackCacheMax) {
    c.push_back(s);
    return;
  }
  boost::context::protected_fixedsize_stack(kStackSize).deallocate(s);
}

void releaseThreadStacks() {
  if (t_stacks == nullptr) return;
  boost::context::protected_fixedsize_stack a(kStackSize);
  for (auto& s : *t_stacks) a.deallocate(s);
  delete t_stacks;
  t_stacks = nullptr;
}

}  // namespace platform::http::internal
