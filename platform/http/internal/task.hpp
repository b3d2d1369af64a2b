// The task a connection is served on, and how code running on it suspends. Every
// suspension goes through onTask, which clears the thread's current task while the task is
// away and restores it on return, so code reached from a plain callback never mistakes
// itself for a task.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>

namespace platform::http::internal {

namespace asio = boost::asio;

struct ConnState;
struct Task {
  asio::yield_context* yield;
  ConnState* conn;
  size_t moved = 0;  // bytes read and written since the task last let its thread go
};
// The task running on this thread, if any.
extern constinit thread_local Task* t_task;

template <class F>
auto onTask(F&& f) {
  Task* me = t_task;
  t_task = nullptr;
  struct Restore {
    Task* me;
    ~Restore() {
      t_task = me;
      me->moved = 0;
    }
  } restore{me};
  return f(*me->yield);
}

// A task whose socket never makes it wait (a client that reads as fast as the server writes,
// deep socket buffers still to fill, or an upload that keeps coming) would otherwise keep
// its io thread for a whole large answer or body while the thread's other connections wait:
// past this many bytes in one turn it lets them go first.
inline constexpr size_t kTurnBytes = 256 * 1024;

inline void moved(const ConnState* c, size_t n) {
  Task* me = t_task;
  if (me == nullptr || me->conn != c) return;
  me->moved += n;
  if (me->moved >= kTurnBytes) onTask([](asio::yield_context& y) { asio::post(y); });
}

// Waits for one notification: suspends the calling task, or blocks a thread that is not a
// task. Notify may come from any thread.
class Waiter {
 public:
  void Wait() {
    if (t_task) {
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
              resume_ = std::make_unique<resumeImpl<decltype(handler)>>(std::move(handler));
            },
            y);
      });
      return;
    }
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return done_; });
  }

  void Notify() {
    std::unique_ptr<resumeBase> r;
    {
      std::lock_guard l(m_);
      done_ = true;
      r = std::move(resume_);
      if (!r) cv_.notify_one();
    }
    if (r) r->post();
  }

 private:
  struct resumeBase {
    virtual ~resumeBase() = default;
    virtual void post() = 0;
  };
  template <class H>
  struct resumeImpl : resumeBase {
    explicit resumeImpl(H h) : h_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(h_))) {}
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
  std::unique_ptr<resumeBase> resume_;
};

}  // namespace platform::http::internal
