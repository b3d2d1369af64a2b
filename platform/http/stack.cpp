#include "platform/http/internal/stack.hpp"

#include <vector>

// Boost.Context's Windows stack header uses BOOST_ASSERT without including it.
#include <boost/assert.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_LEAK_CHECKED 1
#endif
#endif
#if defined(QUARN_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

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

// A stack in use by a task is scanned by the leak checker; one back in the cache is not, so
// what its old frames held does not keep leaks hidden.
void show([[maybe_unused]] const boost::context::stack_context& s) {
#if defined(QUARN_LEAK_CHECKED)
  __lsan_register_root_region(static_cast<char*>(s.sp) - s.size, s.size);
#endif
}

void hide([[maybe_unused]] const boost::context::stack_context& s) {
#if defined(QUARN_LEAK_CHECKED)
  __lsan_unregister_root_region(static_cast<char*>(s.sp) - s.size, s.size);
#endif
}

#if defined(QUARN_LEAK_CHECKED)
struct Region {
  char* low = nullptr;
  size_t size = 0;
};
constinit thread_local Region t_shown;
#endif

}  // namespace

boost::context::stack_context CachedStack::allocate() {
  auto& c = stacks();
  boost::context::stack_context s;
  if (!c.empty()) {
    s = c.back();
    c.pop_back();
  } else {
    s = boost::context::protected_fixedsize_stack(kStackSize).allocate();
  }
  show(s);
  return s;
}

void CachedStack::deallocate(boost::context::stack_context& s) noexcept {
  hide(s);
  auto& c = stacks();
  if (c.size() < kStackCacheMax) {
    c.push_back(s);
    return;
  }
  boost::context::protected_fixedsize_stack(kStackSize).deallocate(s);
}

void trimThreadStacks(size_t keep) {
  if (t_stacks == nullptr || t_stacks->size() <= keep) return;
  boost::context::protected_fixedsize_stack a(kStackSize);
  const size_t drop = t_stacks->size() - keep;  // the oldest are first
  for (size_t i = 0; i < drop; i++) a.deallocate((*t_stacks)[i]);
  t_stacks->erase(t_stacks->begin(), t_stacks->begin() + static_cast<std::ptrdiff_t>(drop));
}

void releaseThreadStacks() {
  trimThreadStacks(0);
  delete t_stacks;
  t_stacks = nullptr;
}

void showThreadStack() {
#if defined(QUARN_LEAK_CHECKED)
  Region r;
  if (t_shown.low == nullptr && currentThreadStack(r.low, r.size)) {
    __lsan_register_root_region(r.low, r.size);
    t_shown = r;
  }
#endif
}

void hideThreadStack() {
#if defined(QUARN_LEAK_CHECKED)
  if (t_shown.low != nullptr) {
    __lsan_unregister_root_region(t_shown.low, t_shown.size);
    t_shown = Region{};
  }
#endif
}

}  // namespace platform::http::internal
