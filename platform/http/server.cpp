// The HTTP/1.1 server: a serving run's life. Serve sets the run's limits, starts its parts
// in order (the io threads, io_threads.cpp; the balancer, balancer.cpp; the acceptor,
// acceptor.cpp), waits until serving is told to stop and winds the run down; Shutdown
// drains it first.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include "platform/http/http.hpp"
#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/net.hpp"
#include "platform/http/internal/stack.hpp"
#include "platform/os/cpus.hpp"
#include "platform/os/limits.hpp"

namespace platform::http {

namespace asio = boost::asio;
using internal::IoThread;
using internal::ServeRun;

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

// The TCP listener the server accepts on (a TLS listener wraps one), and the TLS settings
// when l is a TLS listener; null for a listener of another kind.
const internal::TcpListener* tcpListenerOf(const std::shared_ptr<Listener>& l,
                                           std::shared_ptr<TLSConfig>& tlsConf) {
  if (auto t = std::dynamic_pointer_cast<internal::TlsListener>(l)) {
    tlsConf = t->Config();
    return dynamic_cast<const internal::TcpListener*>(t->Inner().get());
  }
  return dynamic_cast<const internal::TcpListener*>(l.get());
}

// A run for a listener at addr, held to the server's limits.
std::shared_ptr<ServeRun> newRun(const Server& s, std::string addr) {
  auto run = std::make_shared<ServeRun>();
  run->addr = std::move(addr);
  run->readHeaderNs = toNs(s.ReadHeaderTimeout);
  run->tlsHandshakeNs = toNs(s.TLSHandshakeTimeout);
  run->readNs = toNs(s.ReadTimeout);
  run->writeNs = toNs(s.WriteTimeout);
  run->idleNs = toNs(s.IdleTimeout);
  run->writeStallNs = toNs(s.WriteStallTimeout);
  run->bodyStallNs = toNs(s.BodyStallTimeout);
  run->maxConns = s.MaxConns;
  // Limits are met to within a quarter of the shortest (an error answer lingers 2 s).
  int64_t shortest = 2'000'000'000;
  for (int64_t ns : {run->readHeaderNs, run->tlsHandshakeNs, run->readNs, run->writeNs, run->idleNs, run->writeStallNs,
                     run->bodyStallNs})
    if (ns > 0) shortest = std::min(shortest, ns);
  run->sweepEvery = std::chrono::nanoseconds(std::clamp<int64_t>(shortest / 4, 50'000'000, 1'000'000'000));
  run->handler = s.Handler ? s.Handler : std::make_shared<NotFoundHandler>();
  return run;
}

// No more accepts, every connection closed, then the threads end once their tasks have
// unwound.
void windDown(const std::shared_ptr<ServeRun>& run) {
  run->closing = true;
  asio::post(run->ios[0]->ioc, [run] {
    internal::closeAcceptor(*run);
    internal::stopBalancer(*run);
  });
  internal::stopIoThreads(*run);
}

// How many connections a graceful shutdown left, and whether something else (Close) cut
// them first.
struct DrainOutcome {
  int left = 0;
  bool cutEarly = false;
};

// Waits until the runs have drained or the deadline has passed, then stops them.
DrainOutcome drainRuns(const std::vector<std::shared_ptr<ServeRun>>& runs,
                       std::chrono::steady_clock::time_point deadline) {
  DrainOutcome o;
  for (auto& r : runs) o.left += r->waitDrained(deadline);
  o.cutEarly = o.left > 0 && std::chrono::steady_clock::now() < deadline;
  for (auto& r : runs) r->requestStop(Error(std::string(kErrServerClosed)));
  return o;
}

// drainRuns from wherever Shutdown was called. On a handler's task the wait must not hold
// its io thread, whose other connections are among those being waited for.
DrainOutcome drainRunsOffTask(const std::vector<std::shared_ptr<ServeRun>>& runs,
                              std::chrono::steady_clock::time_point deadline) {
  if (internal::currentTask() == nullptr) return drainRuns(runs, deadline);
  struct Waited {
    internal::Waiter done;
    DrainOutcome o;
  };
  auto w = std::make_shared<Waited>();
  RunDetached([w, runs, deadline] {
    w->o = drainRuns(runs, deadline);
    w->done.Notify();
  });
  w->done.Wait();
  return w->o;
}

}  // namespace

namespace internal {

void ServeRun::startDrain() {
  {
    os::MutexLock g(drainMutex);
    if (draining.exchange(true) || !started) return;  // Serve hands it over once started
  }
  postDrain();
}

void ServeRun::postDrain() {
  // Weak: a run whose threads have already ended never runs these, and must not be kept
  // alive by them.
  asio::post(ios[0]->ioc, [w = weak_from_this()] {
    if (auto self = w.lock()) closeAcceptor(*self);
  });
  for (auto& io : ios)
    asio::post(io->ioc, [w = std::weak_ptr<IoThread>(io)] {
      if (auto loop = w.lock()) drainIdle(loop, true);
    });
}

void ServeRun::markStarted() {
  bool drainNow;
  {
    os::MutexLock g(drainMutex);
    started = true;
    drainNow = draining;
  }
  if (drainNow) postDrain();
}

int ServeRun::waitDrained(std::chrono::steady_clock::time_point deadline) {
  os::MutexLock g(stopMutex);
  while (openConns.load() != 0 && !stopAsked)
    if (g.WaitUntil(stopCv, deadline) == std::cv_status::timeout) break;
  if (stopAsked) return openAtStop;  // the wind-down may have closed them by now
  return std::max(openConns.load(), 0);
}

Error ServeRun::waitStopped() {
  os::MutexLock g(stopMutex);
  while (!stopAsked) g.Wait(stopCv);
  return stopError;
}

}  // namespace internal

struct Server::Impl {
  os::Mutex mutex;
  bool closed QUARN_GUARDED_BY(mutex) = false;
  std::vector<std::shared_ptr<ServeRun>> runs QUARN_GUARDED_BY(mutex);
  std::vector<std::shared_ptr<Listener>> listeners QUARN_GUARDED_BY(mutex);
  std::string bound QUARN_GUARDED_BY(mutex);

  // Marks the server closed (no start operation serves after it), and what is serving now.
  std::pair<std::vector<std::shared_ptr<ServeRun>>, std::vector<std::shared_ptr<Listener>>> closeOff() {
    os::MutexLock g(mutex);
    closed = true;
    return {runs, listeners};
  }
  // Counts the run as serving on l, unless the server is closed: l is then closed, and the
  // run is not to start.
  bool add(const std::shared_ptr<ServeRun>& run, const std::shared_ptr<Listener>& l) {
    os::MutexLock g(mutex);
    if (closed) {
      l->Close();
      return false;
    }
    runs.push_back(run);
    listeners.push_back(l);
    bound = l->Addr();
    return true;
  }
  void remove(const std::shared_ptr<ServeRun>& run, const std::shared_ptr<Listener>& l) {
    os::MutexLock g(mutex);
    std::erase(runs, run);
    std::erase(listeners, l);
  }
};

Server::Server() : impl_(std::make_shared<Impl>()) {}

Server::~Server() { Close(); }

Error Server::ListenAndServe() {
  {
    os::MutexLock l(impl_->mutex);
    if (impl_->closed) return Error(std::string(kErrServerClosed));
  }
  auto [l, err] = Listen("tcp", Addr.empty() ? ":80" : Addr);
  if (err) return err;
  return Serve(l);
}

Error Server::Serve(std::shared_ptr<Listener> l) {
  if (!l) return Error("http: no listener");
  std::shared_ptr<http::TLSConfig> tlsConf;
  const internal::TcpListener* tl = tcpListenerOf(l, tlsConf);
  if (!tl) return Error("http: unsupported listener");

  // Connections are not to be capped by a default meant for interactive programs.
  static std::once_flag raised;
  std::call_once(raised, platform::os::RaiseOpenFileLimit);

  auto run = newRun(*this, l->Addr());
  if (tlsConf) {
    auto [ctx, err] = internal::NewServerContext(*tlsConf);
    if (err) return err;
    run->ssl = std::make_unique<asio::ssl::context>(ctx);
  }
  if (!impl_->add(run, l)) return Error(std::string(kErrServerClosed));

  const unsigned n = IoThreads > 0 ? static_cast<unsigned>(IoThreads) : platform::os::UsableCpus();
  internal::startIoThreads(run, n, SpareThreads);
  internal::startBalancer(run);
  internal::startAccepting(run, *tl);
  run->markStarted();

  Error result = run->waitStopped();
  windDown(run);
  impl_->remove(run, l);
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
  const DrainOutcome o = drainRunsOffTask(runs, deadline);
  if (o.left == 0) return Error();
  const std::string what = std::to_string(o.left) + (o.left == 1 ? " connection" : " connections");
  if (o.cutEarly) return Error("http: Server shutdown: " + what + " still open when the server was closed");
  return Error("http: Server shutdown: " + what + " still open after the grace of " + std::to_string(grace.count()) +
               " ms, closed");
}

std::string Server::BoundAddr() const {
  os::MutexLock g(impl_->mutex);
  return impl_->bound;
}

}  // namespace platform::http
