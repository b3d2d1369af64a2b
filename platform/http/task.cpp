// The thread's current task and loop steps. Out of line, and never inlined, on purpose
// (task.hpp): a task can resume on another thread than it left, and nothing in this file
// suspends.
#include "platform/http/internal/task.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace platform::http::internal {
namespace {

struct stepsHere {
  LoopSteps* loop = nullptr;
  uint64_t mine = 0;  // the count the thread's step began with
};

constinit thread_local Task* t_task = nullptr;
constinit thread_local stepsHere t_steps{};

}  // namespace

[[gnu::noinline]] Task* currentTask() { return t_task; }

[[gnu::noinline]] int lastErrno() { return errno; }

[[gnu::noinline]] void setCurrentTask(Task* t) { t_task = t; }

[[gnu::noinline]] void setLoopHere(LoopSteps* l) { t_steps = stepsHere{l, 0}; }

[[gnu::noinline]] void beginStep(ConnState* c) {
  LoopSteps* l = t_steps.loop;
  if (l == nullptr) return;
  l->conn.store(c, std::memory_order_relaxed);
  const uint64_t v = l->count.load(std::memory_order_relaxed) + 1;
  t_steps.mine = v;
  l->count.store(v, std::memory_order_release);
  // Only the compiler is kept from reading rests before the count is written: the resting
  // monitor fences every thread between raising rests and its last look at the counts
  // (spares.cpp), so that either that look sees this step or this load sees rests raised.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (l->rests.load(std::memory_order_relaxed)) [[unlikely]]
    l->watcher->stepStarted();
}

[[gnu::noinline]] bool endStep() {
  LoopSteps* l = t_steps.loop;
  if (l == nullptr) return true;
  uint64_t v = t_steps.mine;
  return l->count.compare_exchange_strong(v, v + 1, std::memory_order_acq_rel, std::memory_order_relaxed);
}

}  // namespace platform::http::internal
