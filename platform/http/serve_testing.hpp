// For tests that run a server (or a client, or a handler held at a gate) on a thread of their
// own: the clean-up they owe on every way out of a test. A failed ASSERT returns from the
// test at once, and what it left running must be ended before the destructors that wait for
// it, or the test hangs until the test runner's limit instead of failing with its message.
// Test builds only.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/os/wait_testing.hpp"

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
// the thread waited for here, rather than waiting for ever on a server nobody closes. Both
// waits are bounded: a Serve that does not return once closed fails the test.
class ServeThread {
 public:
  ServeThread(Server& srv, std::shared_ptr<Listener> l)
      : srv_(&srv), done_(std::async(std::launch::async, [&srv, l = std::move(l)] { return srv.Serve(l); })) {}
  ServeThread(ServeThread&&) = default;
  ServeThread& operator=(ServeThread&&) = delete;
  ~ServeThread() {
    if (!done_.valid()) return;
    srv_->Close();
    os::testing::WaitFor(done_, "Serve to return once the server was closed");
  }

  Error get(const std::source_location& at = std::source_location::current()) {
    return os::testing::WaitFor(done_, "Serve to return once the server was closed or shut down",
                                os::testing::kWaitLimit, at);
  }

 private:
  Server* srv_;
  std::future<Error> done_;
};

// A Server on a loopback port of the system's choice, serving on a thread of its own from
// construction until Stop, or until the test leaves however it leaves. settings runs on the
// server before it serves (threads, spares, limits); over, when given, makes the listener
// it serves of the loopback one (TLS over it).
class LoopbackServer {
 public:
  using Settings = std::function<void(Server&)>;
  using Over = std::function<std::shared_ptr<Listener>(std::shared_ptr<Listener>)>;

  explicit LoopbackServer(std::shared_ptr<Handler> h, const Settings& settings = {}, const Over& over = {}) {
    srv_.Handler = std::move(h);
    if (settings) settings(srv_);
    auto [l, err] = Listen("tcp", "127.0.0.1:0");
    if (err) throw std::runtime_error(err.Text());
    addr_ = l->Addr();
    serving_.emplace(srv_, over ? over(std::move(l)) : std::move(l));
  }
  explicit LoopbackServer(HandlerFunc h, const Settings& settings = {}, const Over& over = {})
      : LoopbackServer(MakeHandler(std::move(h)), settings, over) {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "127.0.0.1:port"
  const std::string& Addr() const { return addr_; }
  int Port() const { return std::stoi(addr_.substr(addr_.rfind(':') + 1)); }
  Server& Srv() { return srv_; }

  // Closes the server and gives what Serve returned.
  Error Stop(const std::source_location& at = std::source_location::current()) {
    srv_.Close();
    return Result(at);
  }
  // What Serve returned, once the test has ended serving itself (a Close, a Shutdown).
  Error Result(const std::source_location& at = std::source_location::current()) { return serving_->get(at); }
  // Shutdown(grace) on a thread of its own, for a test that watches what happens meanwhile.
  std::future<Error> ShutdownLater(std::chrono::milliseconds grace) {
    return std::async(std::launch::async, [this, grace] { return srv_.Shutdown(grace); });
  }

 private:
  Server srv_;
  std::string addr_;
  std::optional<ServeThread> serving_;  // after srv_: ended before it goes
};

}  // namespace platform::http::testing
