// The HTTP/1.1 server: one io_context per io thread, the accept loop sharing connections
// out among them, and the wind-down on Close.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/http.hpp"
#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/net.hpp"
#include "platform/http/internal/stack.hpp"
#include "platform/os/cpus.hpp"
#include "platform/os/error.hpp"
#include "platform/os/limits.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using internal::ConnState;
using internal::IoThread;
using internal::ServeRun;
using internal::ThreadLoad;

namespace {

class NotFoundHandler final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request&) override {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
  }
};

int64_t toNs(std::chrono::milliseconds d) {
  return d.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() : 0;
}

}  // namespace

namespace internal {

void ServeRun::startDrain() {
  {
    std::lock_guard g(drainMutex);
    if (draining.exchange(true) || !started) return;  // Serve hands it over once started
  }
  postDrain();
}

void ServeRun::postDrain() {
  // Weak: a run whose threads have already ended never runs these, and must not be kept
  // alive by them.
  asio::post(ios[0]->ioc, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    error_code e;
    self->acceptor->close(e);
    self->acceptPause->cancel();
  });
  for (auto& io : ios)
    asio::post(io->ioc, [w = std::weak_ptr<IoThread>(io)] {
      if (auto io = w.lock()) internal::drainIdle(io, true);
    });
}

int ServeRun::waitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock g(stopMutex);
  stopCv.wait_until(g, deadline, [&] { return openConns.load() == 0 || stopAsked; });
  if (stopAsked) return openAtStop;  // the wind-down may have closed them by now
  return std::max(openConns.load(), 0);
}

}  // namespace internal

struct Server::Impl {
  std::mutex mutex;
  bool closed = false;
  std::vector<std::shared_ptr<ServeRun>> runs;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::string bound;

  // Marks the server closed (no start operation serves after it), and what is serving now.
  std::pair<std::vector<std::shared_ptr<ServeRun>>, std::vector<std::shared_ptr<Listener>>> closeOff() {
    std::lock_guard g(mutex);
    closed = true;
    return {runs, listeners};
  }
};

Server::Server() : impl_(std::make_shared<Impl>()) {}

Server::~Server() { Close(); }

Error Server::ListenAndServe() {
  {
    std::lock_guard l(impl_->mutex);
    if (impl_->closed) return Error(std::string(kErrServerClosed));
  }
  auto [l, err] = Listen("tcp", Addr.empty() ? ":80" : Addr);
  if (err) return err;
  return Serve(l);
}

Error Server::Serve(std::shared_ptr<Listener> l) {
  if (!l) return Error("http: no listener");
  std::shared_ptr<http::TLSConfig> tlsConf;
  internal::TcpListener* tl = nullptr;
  if (auto t = std::dynamic_pointer_cast<internal::TlsListener>(l)) {
    tlsConf = t->Config();
    tl = dynamic_cast<internal::TcpListener*>(t->Inner().get());
  } else {
    tl = dynamic_cast<internal::TcpListener*>(l.get());
  }
  if (!tl) return Error("http: unsupported listener");

  // Connections are not to be capped by a default meant for interactive programs.
  static std::once_flag raised;
  std::call_once(raised, platform::os::RaiseOpenFileLimit);

  auto run = std::make_shared<ServeRun>();
  run->addr = l->Addr();
  run->readHeaderNs = toNs(ReadHeaderTimeout);
  run->tlsHandshakeNs = toNs(TLSHandshakeTimeout);
  run->readNs = toNs(ReadTimeout);
  run->writeNs = toNs(WriteTimeout);
  run->idleNs = toNs(IdleTimeout);
  run->writeStallNs = toNs(WriteStallTimeout);
  run->bodyStallNs = toNs(BodyStallTimeout);
  run->maxConns = MaxConns;
  // Limits are met to within a quarter of the shortest (an error answer lingers 2 s).
  int64_t shortest = 2'000'000'000;
  for (int64_t ns : {run->readHeaderNs, run->tlsHandshakeNs, run->readNs, run->writeNs, run->idleNs, run->writeStallNs,
                     run->bodyStallNs})
    if (ns > 0) shortest = std::min(shortest, ns);
  run->sweepEvery = std::chrono::nanoseconds(std::clamp<int64_t>(shortest / 4, 50'000'000, 1'000'000'000));
  run->handler = Handler ? Handler : std::make_shared<NotFoundHandler>();
  if (tlsConf) {
    auto [ctx, err] = internal::NewServerContext(*tlsConf);
    if (err) return err;
    run->ssl = std::make_unique<asio::ssl::context>(ctx);
  }
  {
    std::lock_guard g(impl_->mutex);
    if (impl_->closed) {
      l->Close();
      return Error(std::string(kErrServerClosed));
    }
    impl_->runs.push_back(run);
    impl_->listeners.push_back(l);
    impl_->bound = l->Addr();
  }

  unsigned n = IoThreads > 0 ? static_cast<unsigned>(IoThreads) : platform::os::UsableCpus();
  // Each thread's reactor (its descriptors) is made here, before any connection is taken:
  // made later, at a thread's first timer or connection, it could find every descriptor in use.
  for (unsigned i = 0; i < n; i++) {
    run->ios.push_back(std::make_shared<IoThread>());
    run->ios.back()->sweeper = std::make_unique<asio::steady_timer>(run->ios.back()->ioc);
  }
  if (n > 1) {
    run->balancing = true;
    run->loads.resize(n);
    run->lastCpu.assign(n, -1);
    run->lastWait.assign(n, -1);
    run->lastRunner.assign(n, 0);
    run->balancer.emplace(run->ios[0]->ioc);
    run->judge.emplace(n);
  }
  run->acceptor.emplace(run->ios[0]->ioc);
  run->acceptPause.emplace(run->ios[0]->ioc);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : run->ios) {
    asio::post(io->ioc, [run, io] { internal::sweep(run, io); });
    guards.push_back(asio::make_work_guard(io->ioc));
  }
  // Each thread opens what its clock reads when it starts; the first accept (and the first
  // measure of the clocks) waits for them all, for the same reason as the reactors above.
  run->threads = std::make_shared<internal::LoopThreads>(run->ios, SpareThreads);
  run->threads->start();
  if (run->balancer) asio::post(run->ios[0]->ioc, [run] { internal::balance(run); });

  error_code ec;
  internal::socketHandle dfd = -1;
  int derr = internal::duplicateSocket(tl->Fd(), &dfd);
  if (derr == 0)
    run->acceptor->assign(tl->Family() == AF_INET ? tcp::v4() : tcp::v6(),
                          static_cast<tcp::acceptor::native_handle_type>(dfd), ec);
  if (derr != 0 || ec) {
    if (derr == 0 && ec) internal::closeSocketHandle(dfd);
    run->requestStop(Error("accept tcp " + run->addr + ": " + (ec ? ec.message() : os::ErrorText(derr))));
  } else {
    run->acceptor->non_blocking(true, ec);
    asio::post(run->ios[0]->ioc, [run] { internal::acceptNext(run); });
  }
  bool drainNow;
  {
    std::lock_guard g(run->drainMutex);
    run->started = true;
    drainNow = run->draining;
  }
  if (drainNow) run->postDrain();

  Error result;
  {
    std::unique_lock g(run->stopMutex);
    run->stopCv.wait(g, [&] { return run->stopAsked; });
    result = run->stopError;
  }

  // Wind down: no more accepts, every connection closed, then the threads end once their
  // tasks have unwound.
  run->closing = true;
  asio::post(run->ios[0]->ioc, [run] {
    error_code e;
    run->acceptor->close(e);
    run->acceptPause->cancel();
    if (run->balancer) run->balancer->cancel();
  });
  for (auto& io : run->ios) {
    asio::post(io->ioc, [io] {
      io->sweeper->cancel();
      std::vector<std::shared_ptr<ConnState>> all;
      {
        std::lock_guard g(io->connsMutex);
        // A connection between its last owner's release and its destructor is skipped.
        for (ConnState* c : io->conns)
          if (auto held = c->weak_from_this().lock()) all.push_back(std::move(held));
      }
      for (auto& c : all) {
        if (c->isAway()) c->shutdownAway();
        else c->closeSocket();
      }
    });
  }
  guards.clear();
  // Returns once every loop has ended; a thread still blocked in a handler is not waited for.
  run->threads->finish();
  for (auto& io : run->ios) {
    std::vector<std::shared_ptr<ConnState>> all;
    {
      std::lock_guard g(io->connsMutex);
      for (ConnState* c : io->conns)
        if (auto held = c->weak_from_this().lock()) all.push_back(std::move(held));
    }
    for (auto& c : all) c->failQueued(Error("use of closed network connection"));
  }
  {
    std::lock_guard g(impl_->mutex);
    std::erase(impl_->runs, run);
    std::erase(impl_->listeners, l);
  }
  return result;
}

Error Server::Close() {
  auto [runs, listeners] = impl_->closeOff();
  // Stop first, so that the accept failure caused by closing the listener is not taken
  // for the reason serving ended.
  for (auto& r : runs) r->requestStop(Error(std::string(kErrServerClosed)));
  for (auto& l : listeners) l->Close();
  return Error();
}

Error Server::Shutdown(std::chrono::milliseconds grace) {
  auto [runs, listeners] = impl_->closeOff();
  for (auto& r : runs) r->startDrain();
  for (auto& l : listeners) l->Close();
  const auto deadline = std::chrono::steady_clock::now() + std::max(grace, std::chrono::milliseconds(0));
  // How many connections were left, and whether something else (Close) cut them first.
  struct Outcome {
    int left = 0;
    bool cutEarly = false;
  };
  auto wait = [runs, deadline] {
    Outcome o;
    for (auto& r : runs) o.left += r->waitDrained(deadline);
    o.cutEarly = o.left > 0 && std::chrono::steady_clock::now() < deadline;
    for (auto& r : runs) r->requestStop(Error(std::string(kErrServerClosed)));
    return o;
  };
  Outcome o;
  if (internal::currentTask() == nullptr) {
    o = wait();
  } else {
    // On a handler's task the wait must not hold its io thread, whose other connections
    // are among those being waited for.
    struct Waited {
      internal::Waiter done;
      Outcome o;
    };
    auto w = std::make_shared<Waited>();
    RunDetached([w, wait] {
      w->o = wait();
      w->done.Notify();
    });
    w->done.Wait();
    o = w->o;
  }
  if (o.left == 0) return Error();
  const std::string what = std::to_string(o.left) + (o.left == 1 ? " connection" : " connections");
  if (o.cutEarly) return Error("http: Server shutdown: " + what + " still open when the server was closed");
  return Error("http: Server shutdown: " + what + " still open after the grace of " + std::to_string(grace.count()) +
               " ms, closed");
}

std::string Server::BoundAddr() const {
  std::lock_guard g(impl_->mutex);
  return impl_->bound;
}

}  // namespace platform::http
