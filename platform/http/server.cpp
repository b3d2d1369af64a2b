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

// ---------------------------------------------------------------------------------------

// Out of descriptors (or memory), on the accepting thread: the connections that have waited
// longest for a request (or for the rest of one's head, or a TLS handshake), over all
// threads, are closed to make room. Clients may hold connections idle for good, or trickle
// heads for as long as the time limits allow, and those still to be accepted would otherwise
// wait until some other connection ends. A server may always close a connection that is
// between requests, and its client asks again on a new one; one whose head has taken longest
// is the likeliest to be holding on on purpose. Each is closed on its own thread, and only if
// it is still in the same wait.
void shedIdle(const std::shared_ptr<ServeRun>& run) {
  constexpr size_t kAtOnce = 16;
  std::vector<std::pair<int64_t, std::shared_ptr<ConnState>>> oldest;
  for (auto& io : run->ios) {
    std::lock_guard g(io->connsMutex);
    std::vector<std::pair<int64_t, ConnState*>> idle;
    for (ConnState* c : io->conns)
      if (const int64_t since = c->idleAt(); since != 0 && !c->isAway()) idle.emplace_back(since, c);
    const size_t k = std::min(kAtOnce, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(k), idle.end());
    for (size_t i = 0; i < k; i++)
      if (auto c = idle[i].second->weak_from_this().lock()) oldest.emplace_back(idle[i].first, std::move(c));
  }
  const size_t k = std::min(kAtOnce, oldest.size());
  std::partial_sort(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(k), oldest.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < k; i++) {
    auto& [since, c] = oldest[i];
    auto& ioc = c->io->ioc;
    asio::post(ioc, [c = std::move(c), since = since] {
      if (c->idleAt() == since && !c->isAway()) c->expire();
    });
  }
}

// A loop whose thread is stuck in a step, with no spare to take it over, gets no new
// connections while another can have them.
size_t nextThread(ServeRun& run) {
  const size_t n = run.ios.size();
  size_t i = run.nextInTurn++ % n;
  if (run.balancing) {
    const int back = run.judge->placeBack();
    i = back >= 0 ? static_cast<size_t>(back) : internal::placeConnection(run.loads, run.perConn);
  }
  for (size_t k = 0; k < n && run.ios[i]->stuck.load(std::memory_order_relaxed); k++) i = (i + 1) % n;
  if (run.balancing) {
    run.loads[i].placed++;
    run.judge->placed(i);
  }
  return i;
}

// Every kBalanceEveryNs on ios[0]: how busy each thread was since the last time, and how many
// connections the busy ones should let go.
void balance(const std::shared_ptr<ServeRun>& run) {
  run->balancer->expires_after(std::chrono::nanoseconds(internal::kBalanceEveryNs));
  run->balancer->async_wait([run](error_code ec) {
    if (ec || run->closing) return;
    const int64_t now = internal::monoNow();
    const double elapsed = static_cast<double>(now - run->lastMeasure);
    const bool first = run->lastMeasure == 0;
    run->lastMeasure = now;
    double total = 0;
    uint64_t answers = 0;
    for (size_t i = 0; i < run->ios.size(); i++) {
      IoThread& io = *run->ios[i];
      int64_t cpu, wait;
      uint64_t runner;
      run->threads->clockOf(i, cpu, wait, runner);
      const bool sameRunner = runner == run->lastRunner[i];
      run->lastRunner[i] = runner;
      if (cpu < 0 && runner == 0) {
        // Without every thread's figure the connections are dealt out in turn, for good.
        run->balancing = false;
        for (auto& t : run->ios) t->movesAsked.store(0, std::memory_order_relaxed);
        return;
      }
      // Time spent waiting for a processor counts as busy: on a machine shared with other
      // work, a thread given part of a core has more to do than it shows in time used.
      const int64_t waited = wait >= 0 && run->lastWait[i] >= 0 && sameRunner ? wait - run->lastWait[i] : 0;
      run->lastWait[i] = wait;
      ThreadLoad& l = run->loads[i];
      // A loop that changed threads since the last measure keeps its last figure: the two
      // threads' clocks do not compare. A stuck one has no time to spare.
      if (io.stuck.load(std::memory_order_relaxed))
        l.busy = 1.0;
      else if (!first && run->lastCpu[i] >= 0 && cpu >= 0 && sameRunner)
        l.busy = std::clamp(static_cast<double>(cpu - run->lastCpu[i] + waited) / elapsed, 0.0, 1.0);
      l.hot = l.busy > internal::kHotAbove ? l.hot + 1 : 0;
      run->lastCpu[i] = cpu;
      l.placed = 0;
      {
        std::lock_guard g(io.connsMutex);
        l.conns = io.conns.size();
      }
      total += l.busy;
      answers += io.answers.load(std::memory_order_relaxed);
    }
    const int open = run->openConns.load();
    run->perConn = open > 0 ? total / open : 0;
    std::vector<int> leave(run->ios.size());
    for (size_t i = 0; i < run->ios.size(); i++) leave[i] = internal::connectionsToMove(run->loads, i);
    run->judge->measure(now, static_cast<double>(answers - run->lastAnswers) * 1e9 / elapsed, total, open, leave);
    run->lastAnswers = answers;
    for (size_t i = 0; i < run->ios.size(); i++)
      if (leave[i] >= 0) run->ios[i]->movesAsked.store(leave[i], std::memory_order_relaxed);
    balance(run);
  });
}

void acceptNext(const std::shared_ptr<ServeRun>& run) {
  if (run->draining) return;
  if (run->maxConns > 0) {
    std::lock_guard l(run->acceptMutex);
    if (run->openConns.load() >= run->maxConns) {
      run->acceptPaused = true;  // the next connection to close resumes accepting
      return;
    }
  }
  auto target = run->ios[nextThread(*run)];
  run->acceptor->async_accept(target->ioc, [run, target](error_code ec, tcp::socket s) {
    if (run->closing || run->draining) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      auto kind = internal::classifyAcceptError(ec);
      if (kind == internal::AcceptFailure::kClientLeft) return acceptNext(run);
      if (kind == internal::AcceptFailure::kShortage) {
        shedIdle(run);
        run->acceptPause->expires_after(std::chrono::milliseconds(10));
        run->acceptPause->async_wait([run](error_code) {
          if (!run->closing) acceptNext(run);
        });
        return;
      }
      std::string why = "use of closed network connection";
      if (kind != internal::AcceptFailure::kClosed)
        why = ec.category() == boost::system::system_category()
                  ? os::SystemErrorText(static_cast<unsigned long>(ec.value()))
                  : ec.message();
      run->requestStop(Error("accept tcp " + run->addr + ": " + why));
      return;
    }
    run->openConns++;
    asio::post(target->ioc, [run, target, s = std::move(s)]() mutable {
      std::make_shared<ConnState>(run, target, std::move(s))->start();
    });
    acceptNext(run);
  });
}

// During a graceful shutdown, on each io thread: connections that wait for a request, with
// nothing of it arrived, are closed; a fresh one (the client may be about to send its first
// request) only once it has waited a while. The first time, every connection is told
// (noticeShutdown), which only taken-over ones that asked for it hear.
void drainIdle(const std::shared_ptr<IoThread>& io, bool first) {
  constexpr int64_t kFreshWaitNs = 1'000'000'000;
  const int64_t now = internal::monoNow();
  std::vector<std::shared_ptr<ConnState>> idle, told;
  {
    std::lock_guard g(io->connsMutex);
    for (ConnState* c : io->conns) {
      // An away connection's fields are its blocked thread's until it is back.
      const bool quiet =
          !c->isAway() && c->idleWait && (!c->idleFresh || now - c->idleAt() >= kFreshWaitNs);
      if (!quiet && !first) continue;
      if (auto held = c->weak_from_this().lock()) (quiet ? idle : told).push_back(std::move(held));
    }
  }
  for (auto& c : idle) {
    error_code ec;
    if (c->sock().available(ec) == 0 || ec) c->expire();
  }
  for (auto& c : told) c->noticeShutdown();
}

// Every so often, closes this thread's connections whose time is up.
void sweep(const std::shared_ptr<ServeRun>& run, const std::shared_ptr<IoThread>& io) {
  io->sweeper->expires_after(run->sweepEvery);
  io->sweeper->async_wait([run, io](error_code ec) {
    if (ec || run->closing) return;
    const int64_t now = internal::monoNow();
    std::vector<std::pair<std::shared_ptr<ConnState>, bool>> due;
    {
      std::lock_guard g(io->connsMutex);
      for (ConnState* c : io->conns) {
        if (c->isAway()) continue;  // its fields are its blocked thread's until it is back
        const auto up = c->checkTime(now);
        if (up == ConnState::TimeUp::kNo) continue;
        if (auto held = c->weak_from_this().lock())
          due.emplace_back(std::move(held), up == ConnState::TimeUp::kWriting);
      }
    }
    for (auto& [c, reset] : due) c->expire(reset);
    if (run->draining) drainIdle(io, false);
    sweep(run, io);
  });
}

int64_t toNs(std::chrono::milliseconds d) {
  return d.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() : 0;
}

}  // namespace

namespace internal {

void ServeRun::connClosed() {
  if (--openConns == 0 && draining) {
    std::lock_guard l(stopMutex);
    stopCv.notify_all();
  }
  if (maxConns <= 0) return;
  bool resume = false;
  {
    std::lock_guard l(acceptMutex);
    if (acceptPaused && openConns.load() < maxConns) {
      acceptPaused = false;
      resume = true;
    }
  }
  if (resume && !closing && !draining) {
    // Runs only while the io threads run, that is while Serve holds the run.
    asio::post(ios[0]->ioc, [this] {
      if (!closing) acceptNext(shared_from_this());
    });
  }
}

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
      if (auto io = w.lock()) drainIdle(io, true);
    });
}

int ServeRun::waitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock g(stopMutex);
  stopCv.wait_until(g, deadline, [&] { return openConns.load() == 0 || stopAsked; });
  if (stopAsked) return openAtStop;  // the wind-down may have closed them by now
  return std::max(openConns.load(), 0);
}

}  // namespace internal

// ---------------------------------------------------------------------------------------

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
    asio::post(io->ioc, [run, io] { sweep(run, io); });
    guards.push_back(asio::make_work_guard(io->ioc));
  }
  // Each thread opens what its clock reads when it starts; the first accept (and the first
  // measure of the clocks) waits for them all, for the same reason as the reactors above.
  run->threads = std::make_shared<internal::LoopThreads>(run->ios, SpareThreads);
  run->threads->start();
  if (run->balancer) asio::post(run->ios[0]->ioc, [run] { balance(run); });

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
    asio::post(run->ios[0]->ioc, [run] { acceptNext(run); });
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
