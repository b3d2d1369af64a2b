// For tests that run a server (or a client, or a handler held at a gate) on a thread of their
// own: the clean-up they owe on every way out of a test. A failed ASSERT returns from the
// test at once, and what it left running must be ended before the destructors that wait for
// it, or the test hangs until the test runner's limit instead of failing with its message.
// Test builds only.
#pragma once

#include <future>
#include <memory>
#include <utility>

#include "platform/http/http.hpp"

namespace platform::http::testing {

// Runs fn when the scope it is declared in ends, however it ends. Declared after what it
// cleans up after, so that it runs before their destructors.
template <class F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

// srv.Serve(l) on a thread of its own. get() gives what Serve returned, once the test has
// closed the server; a test that leaves without having taken it has the server closed and
// the thread waited for here, rather than waiting for ever on a server nobody closes.
class ServeThread {
 public:
  ServeThread(Server& srv, std::shared_ptr<Listener> l)
      : srv_(&srv), done_(std::async(std::launch::async, [&srv, l = std::move(l)] { return srv.Serve(l); })) {}
  ServeThread(ServeThread&&) = default;
  ServeThread& operator=(ServeThread&&) = delete;
  ~ServeThread() {
    if (!done_.valid()) return;
    srv_->Close();
    done_.wait();
  }

  Error get() { return done_.get(); }

 private:
  Server* srv_;
  std::future<Error> done_;
};

}  // namespace platform::http::testing
