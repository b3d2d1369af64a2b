// A connection taken over by its handler (WebSocket and the like): its writes, which come
// from any thread and run one at a time on the socket's thread, and the leave-taking it is
// told of when the server shuts down.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "platform/http/http.hpp"
#include "platform/http/internal/task.hpp"
#include "platform/os/thread_annotations.hpp"

namespace platform::http::internal {

struct ConnState;

// One queued write; lives on the writer's stack until notified.
struct QueuedWrite {
  std::vector<boost::asio::const_buffer> bufs;
  Waiter done;
  Error err;
  QueuedWrite* next = nullptr;
  // A write nobody waits for (WriteDetached): on the heap, holding its bytes, and deleted
  // where a waited-for one is notified.
  bool detached = false;
  std::string held;
};

// The writes of a connection, and whether it is closed: writers, readers and the close of
// a taken-over connection meet here from any thread, under one lock. The functions that
// write are given the connection they belong to.
class WriteQueue {
 public:
  WriteQueue() = default;
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Writes the pieces and waits until they are written (or the write failed). May suspend
  // the calling task.
  Error write(ConnState& c, std::span<const std::string_view> pieces) QUARN_EXCLUDES(mu_);
  // Queues data to be written, without waiting for it.
  void writeDetached(ConnState& c, std::string data) QUARN_EXCLUDES(mu_);
  // On the socket's thread: writes the queue's head, then the next, until it is empty.
  void pump(ConnState& c) QUARN_EXCLUDES(mu_);
  // Every queued write fails with err, and so does every later one.
  void failAll(const Error& err) QUARN_EXCLUDES(mu_);

  // The connection is closed: later writes fail, later reads see its end. closing runs
  // under the lock, so that no write starts while the socket goes.
  template <class F>
  void close(F closing) QUARN_EXCLUDES(mu_) {
    platform::os::MutexLock l(mu_);
    dead_ = true;
    closing();
  }
  void close() QUARN_EXCLUDES(mu_) {
    close([] {});
  }
  // Runs f under the lock unless the connection is closed.
  template <class F>
  void whileOpen(F f) QUARN_EXCLUDES(mu_) {
    platform::os::MutexLock l(mu_);
    if (!dead_) f();
  }
  bool closed() QUARN_EXCLUDES(mu_) {
    platform::os::MutexLock l(mu_);
    return dead_;
  }

  // The handler's leave-taking (Conn::OnShutdown), run once: at once when the server is
  // draining already.
  void setOnShutdown(std::function<void()> fn, const std::atomic<bool>& draining) QUARN_EXCLUDES(mu_);
  void noticeShutdown() QUARN_EXCLUDES(mu_);

 private:
  // Appends r; true when no write is under way, so that the caller starts the pump. False,
  // with r not queued, when the connection is closed.
  bool enqueue(QueuedWrite* r, bool& startPump) QUARN_EXCLUDES(mu_);
  // write's own path on the connection's task, with writing_ taken for it.
  Error writeFromTask(ConnState& c, std::span<const std::string_view> pieces) QUARN_EXCLUDES(mu_);

  platform::os::Mutex mu_;
  QueuedWrite* head_ QUARN_GUARDED_BY(mu_) = nullptr;
  QueuedWrite* tail_ QUARN_GUARDED_BY(mu_) = nullptr;
  bool writing_ QUARN_GUARDED_BY(mu_) = false;  // a write is under way, from a task or the pump
  bool dead_ QUARN_GUARDED_BY(mu_) = false;
  std::function<void()> onShutdown_ QUARN_GUARDED_BY(mu_);
  bool shutdownNoticed_ QUARN_GUARDED_BY(mu_) = false;
};

// The connection handed over to a handler that took it over.
std::shared_ptr<Conn> newHijackedConn(std::shared_ptr<ConnState> c, std::string leftover);

}  // namespace platform::http::internal
