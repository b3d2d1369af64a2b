// The task a connection is served on, and how code running on it suspends. Every
// suspension goes through onTask, which clears the thread's current task while the task is
// away and restores it on return, so code reached from a plain callback never mistakes
// itself for a task.
//
// A task runs in steps: from a resumption to its next suspension. Code on a step may block
// its thread (a handler's database call, a slow file system), so each step is counted where
// a monitor can see it (spares.hpp): a step that goes on too long has its event loop given
// to a spare thread, and the blocked thread, once the step ends, leaves the loop and moves
// the task to whichever thread runs the loop now. Counting costs two stores, a load and a
// compare-and-swap per step, on memory only the loop's own thread writes, and the calls of
// the functions below.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
// Whichever of its implementations the build uses (fcontext, ucontext under the sanitizers,
// Windows fibers) declares forced_unwind; its detail header is only the first one's.
#include <boost/context/fiber.hpp>

namespace platform::http::internal {

namespace asio = boost::asio;

struct ConnState;
struct Task {
  asio::yield_context* yield;
  ConnState* conn;
  size_t moved = 0;  // bytes read and written since the task last let its thread go
};

// The steps of one event loop. Odd while a task step runs on the loop's thread; the
// monitor, finding the same odd count twice, moves it on by three (even, and unlike what the
// step would write at its end), and so tells the blocked thread that the loop is no longer
// its own.
//
// A monitor with no step to watch rests (spares.hpp): it raises rests on every loop, and the
// first step to start after that finds it raised and wakes the monitor through watcher. A
// step that finds it low pays one more load than before.
struct StepWatcher {
  virtual void stepStarted() = 0;

 protected:
  virtual ~StepWatcher() = default;
};
struct LoopSteps {
  std::atomic<uint64_t> count{0};
  std::atomic<ConnState*> conn{nullptr};  // whose step it is
  std::atomic<bool> rests{false};
  StepWatcher* watcher = nullptr;  // set before the loop's first step
};

// The thread's own records, reached only through these functions, which are out of line on
// purpose: a task may resume on another thread than it suspended on, and the address of a
// thread-local, worked out once in a function and kept across the suspension, would still
// be the old thread's.
//
// The task running on this thread, if any.
Task* currentTask();
void setCurrentTask(Task* t);
// The loop the calling thread runs (none for a thread that runs no loop).
void setLoopHere(LoopSteps* l);
// A step of c's task begins on this thread.
void beginStep(ConnState* c);
// The current step ends; false when the loop was given to another thread while it ran.
bool endStep();

// After a step whose loop went to another thread: suspends the task, resumes it on the
// loop's thread of now, as a new step there, and takes the blocked thread out of the loop
// by throwing LoopLost out of its run of the loop.
void followLoop(Task* me);
struct LoopLost {};

// Ends the current step; the task is then free to suspend.
inline void leaveStep(Task* me) {
  while (!endStep()) followLoop(me);
}

// errno, for a loop on a task that suspends between system calls: the C library's way to
// reach errno is a function the compiler may call once for a whole loop, and after a
// resumption on another thread that would read the old thread's errno.
int lastErrno();

// The task is back on its thread, as a new step.
inline void backOnTask(Task* me) {
  setCurrentTask(me);
  me->moved = 0;
  beginStep(me->conn);
}

template <class F>
auto onTask(F&& f) {
  Task* me = currentTask();
  leaveStep(me);
  setCurrentTask(nullptr);
  using R = decltype(f(*me->yield));
  try {
    if constexpr (std::is_void_v<R>) {
      f(*me->yield);
      backOnTask(me);
    } else {
      R r = f(*me->yield);
      backOnTask(me);
      return r;
    }
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // a suspended task destroyed: nothing runs on it again
  } catch (...) {
    backOnTask(me);
    throw;
  }
}

// A task whose socket never makes it wait (a client that reads as fast as the server writes,
// deep socket buffers still to fill, or an upload that keeps coming) would otherwise keep
// its io thread for a whole large answer or body while the thread's other connections wait:
// past this many bytes in one turn it lets them go first.
inline constexpr size_t kTurnBytes = size_t{256} << 10;
// A file handed to the system costs the thread little per byte but much per call and per
// turn: each ends a burst, which the reader is woken for. In turns of 256 KiB a 1 MiB answer
// cost a third more CPU than in one; the others on the thread wait some 100 us a turn.
inline constexpr size_t kFileTurnBytes = size_t{1} << 20;

// Counts n bytes that c's task moved; past a turn's worth it suspends the task (a post to
// its own loop), so that the thread's other connections run first.
inline void yieldPastTurn(const ConnState* c, size_t n, size_t turn = kTurnBytes) {
  Task* me = currentTask();
  if (me == nullptr || me->conn != c) return;
  me->moved += n;
  if (me->moved >= turn) onTask([](asio::yield_context& y) { asio::post(y); });
}

// Waits for one notification: suspends the calling task, or blocks a thread that is not a
// task. Notify may come from any thread.
class Waiter {
 public:
  void Wait() {
    if (currentTask()) {
      onTask([this](asio::yield_context& y) {
        asio::async_initiate<asio::yield_context, void()>(
            [this](auto handler) {
              std::unique_lock l(m_);
              if (done_) {
                l.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
                return;
              }
              resume_ = std::make_unique<ResumeImpl<decltype(handler)>>(std::move(handler));
            },
            y);
      });
      return;
    }
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return done_; });
  }

  void Notify() {
    std::unique_ptr<ResumeBase> r;
    {
      std::lock_guard l(m_);
      done_ = true;
      r = std::move(resume_);
      if (!r) cv_.notify_one();
    }
    if (r) r->post();
  }

 private:
  struct ResumeBase {
    virtual ~ResumeBase() = default;
    virtual void post() = 0;
  };
  template <class H>
  struct ResumeImpl : ResumeBase {
    explicit ResumeImpl(H h) : h_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(h_))) {}
    // Resume on the task's own thread, never on the notifier's.
    void post() override {
      auto ex = asio::get_associated_executor(h_);
      asio::post(ex, std::move(h_));
    }
    H h_;
    asio::executor_work_guard<asio::associated_executor_t<H>> work_;
  };

  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::unique_ptr<ResumeBase> resume_;
};

}  // namespace platform::http::internal
