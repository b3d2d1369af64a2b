// The io threads' event loops on a pool of threads that gives a stuck loop to a spare.
#include "platform/http/internal/spares.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>
#include <utility>

#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/stack.hpp"
#include "platform/os/fence.hpp"

namespace platform::http::internal {

namespace {

constexpr size_t kNoLoop = ~size_t{0};

// The monitor's slowest pace, in a server with no step running, before it rests.
constexpr int64_t kSlowestLookNs = 8 * kStuckNs;

std::chrono::steady_clock::time_point after(int64_t ns) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
}

}  // namespace

// Here rather than beside the thread's records (task.cpp): it suspends, and may come back on
// another thread, so it must reach them only through calls.
void followLoop(Task* me) {
  ConnState* c = me->conn;
  IoThread* io = c->io.get();
  setCurrentTask(nullptr);
  asio::async_initiate<asio::yield_context, void()>(
      [io](auto handler) {
        // Run after the task has left its stack; the loop's thread resumes it. This lambda
        // lives on the task's stack, and where a post from inside the loop goes straight to
        // the queue every thread takes from (Windows' completion port), the spare may resume
        // the task before the post returns: nothing of the task's stack is read after it.
        IoThread* loop = io;
        // The monitor let the loop go of this step's work; leaving takes it back once more.
        loop->ioc.get_executor().on_work_started();
        asio::post(std::move(handler));
        throw LoopLost{};
      },
      *me->yield);
  setCurrentTask(me);
  c->away.store(false, std::memory_order_relaxed);
  beginStep(c);
}

struct LoopThreads::Runner {
  std::thread th;
  size_t loop = kNoLoop;  // the loop it runs, or is blocked in a step of (away)
  bool away = false;      // blocked in a step of a loop that another thread runs now
  bool quit = false;
  bool exited = false;
  std::unique_ptr<os::ThreadCpuClock> clock;
  std::condition_variable cv;
};

LoopThreads::LoopThreads(std::vector<std::shared_ptr<IoThread>> ios, int maxSpare)
    : ios_(std::move(ios)),
      maxSpare_(maxSpare > 0 ? maxSpare : kDefaultSpares),
      loopRunner_(ios_.size(), nullptr),
      generation_(ios_.size(), 0),
      ended_(ios_.size(), false),
      draining_(ios_.size(), false),
      returned_(ios_.size(), 0),
      seen_(ios_.size()) {
  for (auto& io : ios_) io->steps.watcher = this;
}

LoopThreads::~LoopThreads() {
  for (auto& r : runners_)
    if (r->th.joinable()) r->th.detach();  // only ever the thread dropping the last reference
}

void LoopThreads::start() {
  os::MutexLock l(m_);
  for (size_t i = 0; i < ios_.size(); i++) {
    Runner* r = launch();
    if (r == nullptr) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "io thread");
    r->loop = i;
    loopRunner_[i] = r;
  }
  const int n = static_cast<int>(ios_.size());
  while (clocks_ < n) l.Wait(clocksCv_);
  monitor_ = std::thread([self = shared_from_this()] { self->monitorMain(); });
}

LoopThreads::Runner* LoopThreads::launch() {
  Runner* r = nullptr;
  for (auto& x : runners_) {
    if (x->exited) {
      r = x.get();
      break;
    }
  }
  if (r != nullptr) {
    if (r->th.joinable()) r->th.join();  // it has ended; this only reaps it
    r->loop = kNoLoop;
    r->away = r->quit = r->exited = false;
  } else {
    runners_.push_back(std::make_unique<Runner>());
    r = runners_.back().get();
  }
  try {
    r->th = std::thread([self = shared_from_this(), r] { self->runnerMain(r); });
  } catch (const std::system_error&) {
    // Out of threads: the record is left for a later try, and the caller does without.
    r->exited = true;
    return nullptr;
  }
  live_++;
  return r;
}

LoopThreads::Runner* LoopThreads::spare(bool pastBound) {
  for (auto& r : runners_)
    if (!r->exited && !r->quit && !r->away && r->loop == kNoLoop) return r.get();
  if (live_ - static_cast<int>(ios_.size()) >= maxSpare_ && !pastBound) return nullptr;
  return launch();
}

void LoopThreads::runnerMain(Runner* r) {
  auto clock = std::make_unique<os::ThreadCpuClock>(os::ThreadCpuClock::Current());
  prepareIoThread();
  showThreadStack();
  os::MutexLock l(m_);
  r->clock = std::move(clock);
  clocks_++;
  clocksCv_.notify_all();
  for (;;) {
    while (r->loop == kNoLoop && !r->quit && !stopMonitor_) {
      if (l.WaitUntil(r->cv, after(kSpareIdleNs)) == std::cv_status::timeout &&
          r->loop == kNoLoop && !finishing_)
        r->quit = true;
    }
    if (r->loop == kNoLoop) break;
    const size_t i = r->loop;
    std::shared_ptr<IoThread> io = ios_[i];
    l.Unlock();
    bool lost = false;
    setLoopHere(&io->steps);
    try {
      io->ioc.run();
    } catch (const LoopLost&) {
      lost = true;
    }
    setLoopHere(nullptr);
    l.Lock();
    r->loop = kNoLoop;
    r->away = false;
    if (!lost) {
      io->stopped = true;
      ended_[i] = true;
      endedCv_.notify_all();
      continue;
    }
    returned_[i]++;
    // The loop ended while this thread was blocked in it: what its task left there (the task
    // itself, now that the connection is closing) runs here, once, by whichever blocked
    // thread comes back first; one coming back meanwhile leaves its task to that one.
    if (ended_[i] && !draining_[i]) {
      draining_[i] = true;
      for (uint64_t before = returned_[i] - 1; before != returned_[i];) {
        before = returned_[i];
        l.Unlock();
        io->ioc.restart();
        io->ioc.run();
        l.Lock();
      }
      draining_[i] = false;
    }
  }
  r->exited = true;
  r->clock.reset();
  live_--;
  l.Unlock();
  finishIoThread();
}

// A server with nothing running is looked at less often; the first step seen brings the
// monitor back to its full pace. Once no step has even begun for a while at the slowest
// pace, the monitor rests: it raises rests on every loop, fences every thread, and looks once
// more before it sleeps without a timeout. A step that began before the fence is seen by
// that look, and one that begins after it finds rests raised and wakes the monitor
// (stepStarted). That look comes a whole slow pace after the fence, so that even where the
// system cannot fence the other threads (or its call does nothing), the count of a step
// that began just before rests was raised has long been visible to it. Rests is raised only
// after a look that found no step begun since the one before: a server that serves steadily
// never has it raised, and one that serves now and then pays one wake-up, on the first step
// after each quiet spell.
void LoopThreads::monitorMain() {
  os::MutexLock l(m_);
  int64_t every = kStuckNs;
  int64_t raisedAt = 0;
  while (!stopMonitor_) {
    if (rest_ == Rest::kResting) {
      while (rest_ == Rest::kResting && !stopMonitor_) l.Wait(monitorCv_);
    } else {
      l.WaitUntil(monitorCv_, after(every));
    }
    if (stopMonitor_) break;
    const int64_t now = monoNow();
    bool inStep = false, stepped = false;
    for (size_t i = 0; i < ios_.size(); i++) inStep |= watch(i, now, stepped);
    if (inStep || stepped) {
      if (rest_ != Rest::kAwake) markRest(false);
    } else if (every == kSlowestLookNs) {
      if (rest_ == Rest::kAwake) {
        markRest(true);
        os::FenceAllThreads();
        raisedAt = now;
      } else if (now - raisedAt >= kSlowestLookNs) {
        rest_ = Rest::kResting;
      }
    }
    every = inStep ? kStuckNs : std::min(every * 2, kSlowestLookNs);
  }
}

void LoopThreads::markRest(bool on) {
  for (auto& io : ios_) io->steps.rests.store(on, std::memory_order_seq_cst);
  rest_ = on ? Rest::kRaised : Rest::kAwake;
}

// On the loop's thread, as a step starts: the hot path's one cost when the monitor rests.
// Steps of several loops may all find rests raised; the first to come wakes the monitor.
void LoopThreads::stepStarted() {
  os::MutexLock l(m_);
  if (rest_ == Rest::kAwake) return;
  const bool rested = rest_ == Rest::kResting;
  markRest(false);
  std::function<void()> wake = rested ? onWake_ : nullptr;
  l.Unlock();
  monitorCv_.notify_one();
  if (wake) wake();
}

bool LoopThreads::resting() const {
  os::MutexLock l(m_);
  return rest_ == Rest::kResting;
}

void LoopThreads::onWake(std::function<void()> wake) {
  os::MutexLock l(m_);
  onWake_ = std::move(wake);
}

bool LoopThreads::watch(size_t i, int64_t now, bool& stepped) {
  if (ended_[i]) return false;
  IoThread& io = *ios_[i];
  const uint64_t v = io.steps.count.load(std::memory_order_acquire);
  seen& s = seen_[i];
  stepped |= v != s.step;
  if ((v & 1) == 0 || v != s.step) {
    s = seen{v, now};
    if ((v & 1) == 0) io.stuck.store(false, std::memory_order_relaxed);
    return (v & 1) != 0;
  }
  if (now - s.since < kStuckNs) return true;
  // A step that has gone on too long on a thread that runs, or waits for a processor, is busy
  // rather than blocked: a spare would only compete with it for the processors. It is still
  // no thread for new connections. Its state is read (a system call) only for such a step.
  io.stuck.store(true, std::memory_order_relaxed);
  Runner* r = loopRunner_[i];
  const int asleep = r->clock ? r->clock->Asleep() : -1;
  if (asleep == 0) {
    s.asleep = 0;
    return true;
  }
  if (asleep == 1) {
    // Twice in a row: not a lock taken for a moment.
    if (++s.asleep < 2) return true;
  } else {
    // Where the system does not tell, the thread's processor time over a while does (a
    // while of some length: such clocks count in timer ticks).
    const int64_t used = r->clock ? r->clock->Used() : -1;
    if (s.judgedAt == 0 || used < 0 || s.used < 0) {
      s.judgedAt = now;
      s.used = used;
      if (used >= 0) return true;
    } else if (now - s.judgedAt < kCoarseWindowNs) {
      return true;
    } else if ((used - s.used) * 2 > now - s.judgedAt) {
      s.judgedAt = now;
      s.used = used;
      return true;
    }
  }
  Runner* sp = spare(finishing_);
  if (sp == nullptr) return true;
  uint64_t expected = v;
  if (!io.steps.count.compare_exchange_strong(expected, v + 3, std::memory_order_acq_rel)) return true;
  // The step is frozen now: its connection is the blocked thread's until the step ends.
  if (ConnState* c = io.steps.conn.load(std::memory_order_relaxed)) c->away.store(true, std::memory_order_relaxed);
  // The step's own work no longer holds the loop open: a server winding down ends it while
  // the step is still blocked.
  io.ioc.get_executor().on_work_finished();
  r->away = true;
  sp->loop = i;
  loopRunner_[i] = sp;
  generation_[i]++;
  handOffs_++;
  io.stuck.store(false, std::memory_order_relaxed);
  s = seen{v + 3, now};
  sp->cv.notify_one();
  return true;
}

void LoopThreads::clockOf(size_t i, int64_t& used, int64_t& waited, uint64_t& runner) {
  os::MutexLock l(m_);
  const Runner* r = loopRunner_[i];
  used = r->clock ? r->clock->Used() : -1;
  waited = r->clock ? r->clock->Waited() : -1;
  runner = generation_[i];
}

void LoopThreads::finish() {
  os::MutexLock l(m_);
  finishing_ = true;
  monitorCv_.notify_all();
  while (!std::all_of(ended_.begin(), ended_.end(), [](bool e) { return e; })) l.Wait(endedCv_);
  stopMonitor_ = true;
  monitorCv_.notify_all();
  l.Unlock();
  monitor_.join();
  l.Lock();
  std::vector<std::thread> ending;
  for (auto& r : runners_) {
    if (!r->th.joinable()) continue;
    if (r->away) {
      r->th.detach();  // blocked in a handler: it ends by itself once that returns
      continue;
    }
    r->quit = true;
    r->cv.notify_one();
    ending.push_back(std::move(r->th));
  }
  l.Unlock();
  for (auto& t : ending) t.join();
}

uint64_t LoopThreads::handOffs() const {
  os::MutexLock l(m_);
  return handOffs_;
}

int LoopThreads::threads() const {
  os::MutexLock l(m_);
  return live_;
}

}  // namespace platform::http::internal
