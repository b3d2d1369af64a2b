// The acceptor of a serving run, on its first loop: takes connections from the listener and
// hands each to the loop the balancer names; holds at the connection cap until one closes;
// out of descriptors or memory, sheds the connections idle longest and accepts again after
// a pause. Only a listener that fails for good ends serving from here.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/net.hpp"
#include "platform/http/internal/run.hpp"
#include "platform/os/error.hpp"

namespace platform::http::internal {

namespace {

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
    os::MutexLock g(io->connsMutex);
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

void acceptNext(const std::shared_ptr<ServeRun>& run, std::shared_ptr<IoThread> next = nullptr);

// After a failed accept: a client that left before it was taken is passed over; out of
// descriptors or memory, the idlest connections are shed and accepting resumes after a
// pause; anything else ends serving.
void acceptFailed(const std::shared_ptr<ServeRun>& run, const error_code& ec) {
  const AcceptFailure kind = classifyAcceptError(ec);
  if (kind == AcceptFailure::kClientLeft) return acceptNext(run);
  if (kind == AcceptFailure::kShortage) {
    shedIdle(run);
    run->acceptPause->expires_after(std::chrono::milliseconds(10));
    run->acceptPause->async_wait([run](error_code) {
      if (!run->closing) acceptNext(run);
    });
    return;
  }
  std::string why = "use of closed network connection";
  if (kind != AcceptFailure::kClosed)
    why = ec.category() == boost::system::system_category()
              ? os::SystemErrorText(static_cast<unsigned long>(ec.value()))
              : ec.message();
  run->requestStop(Error("accept tcp " + run->addr + ": " + why));
}

// False, and accepting stops, while draining or at the connection cap (the next connection
// to close then resumes it).
bool mayAccept(const std::shared_ptr<ServeRun>& run) {
  if (run->draining) return false;
  if (run->maxConns > 0) {
    os::MutexLock l(run->acceptMutex);
    if (run->openConns.load() >= run->maxConns) {
      run->acceptPaused = true;
      return false;
    }
  }
  return true;
}

void handOver(const std::shared_ptr<ServeRun>& run, const std::shared_ptr<IoThread>& target, tcp::socket s) {
  run->openConns++;
  wakeBalancer(run);
  asio::post(target->ioc, [run, target, s = std::move(s)]() mutable {
    std::make_shared<ConnState>(run, target, std::move(s))->start();
  });
}

// Connections already waiting behind an accepted one are taken at once, up to this many: one
// accept per turn of the accepting loop would leave a burst of clients (or those a move sent
// back) waiting for turns that a busy thread makes long, and their first requests with them.
constexpr int kAcceptBurst = 64;

// Accepts the next connection into the loop the balancer names, or into next, named already
// for a connection that had not come.
void acceptNext(const std::shared_ptr<ServeRun>& run, std::shared_ptr<IoThread> next) {
  if (!mayAccept(run)) return;
  auto target = next ? std::move(next) : run->ios[placeNext(*run)];
  run->acceptor->async_accept(target->ioc, [run, target](error_code ec, tcp::socket s) {
    if (run->closing || run->draining) return;
    if (ec) {
      if (ec != asio::error::operation_aborted) acceptFailed(run, ec);
      return;
    }
    handOver(run, target, std::move(s));
    for (int k = 1; k < kAcceptBurst && !run->closing && mayAccept(run); k++) {
      auto t = run->ios[placeNext(*run)];
      tcp::socket more = run->acceptor->accept(t->ioc, ec);  // the acceptor does not block
      if (ec == asio::error::would_block || ec == asio::error::try_again) return acceptNext(run, std::move(t));
      if (ec) return acceptFailed(run, ec);
      handOver(run, t, std::move(more));
    }
    acceptNext(run);
  });
}

}  // namespace

void startAccepting(const std::shared_ptr<ServeRun>& run, const TcpListener& listener) {
  run->acceptor = std::make_unique<tcp::acceptor>(run->ios[0]->ioc);
  run->acceptPause = std::make_unique<asio::steady_timer>(run->ios[0]->ioc);
  error_code ec;
  socketHandle dfd = -1;
  const int derr = duplicateSocket(listener.Fd(), &dfd);
  if (derr == 0)
    run->acceptor->assign(listener.Family() == AF_INET ? tcp::v4() : tcp::v6(),
                          static_cast<tcp::acceptor::native_handle_type>(dfd), ec);
  if (derr != 0 || ec) {
    if (derr == 0 && ec) closeSocketHandle(dfd);
    run->requestStop(Error("accept tcp " + run->addr + ": " + (ec ? ec.message() : os::ErrorText(derr))));
    return;
  }
  run->acceptor->non_blocking(true, ec);
  asio::post(run->ios[0]->ioc, [run] { acceptNext(run); });
}

void closeAcceptor(ServeRun& run) {
  error_code e;
  run.acceptor->close(e);
  run.acceptPause->cancel();
}

void ServeRun::connClosed() {
  if (--openConns == 0 && draining) {
    os::MutexLock l(stopMutex);
    stopCv.notify_all();
  }
  if (maxConns <= 0) return;
  bool resume = false;
  {
    os::MutexLock l(acceptMutex);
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

}  // namespace platform::http::internal
