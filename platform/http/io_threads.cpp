// The io threads of a serving run: a loop per thread, each with a sweeper that closes the
// connections whose time is up (and gives memory back once a burst of them has gone), and
// that sleeps while its loop has no connection, so that an idle server's threads do; all
// made and running before the first connection is taken; during a graceful shutdown, the
// close of connections waiting for a request; and at the end, every connection closed and
// every loop ended before Serve returns.
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/run.hpp"
#include "platform/http/internal/stack.hpp"
#include "platform/os/memory.hpp"

namespace platform::http::internal {

namespace {

constexpr size_t kQuietKept = 4;

// A burst of connections leaves what it used freed but kept by the allocator, much of it in
// arenas of threads that may not ask for it again. Once most of a burst of hundreds has gone
// it is given back; walking the heap takes milliseconds, so at most once a second, and a
// steady load, however large, never pays for it. False once there is nothing left to give
// back for now: no burst since the last time.
bool releaseAfterBurst(ServeRun& run, int64_t now) {
  constexpr int kBurst = 256;
  constexpr int64_t kEveryNs = 1'000'000'000;
  const int open = run.openConns.load();
  int peak = run.peakConns.load();
  while (open > peak && !run.peakConns.compare_exchange_weak(peak, open)) {
  }
  if (peak < kBurst) return false;
  if (open > peak / 4) return true;
  int64_t last = run.lastRelease.load();
  if (now - last < kEveryNs || !run.lastRelease.compare_exchange_strong(last, now)) return true;
  run.peakConns.store(open);
  os::ReleaseFreeMemory();
  return false;
}

}  // namespace

// Every so often, closes this thread's connections whose time is up. A loop left with no
// connection, and no burst's memory still to give back, is not swept again until one is
// placed on it (ConnState::start).
void sweepLater(const std::shared_ptr<ServeRun>& run, const std::shared_ptr<IoThread>& io) {
  io->sweeper->expires_after(run->sweepEvery);
  io->sweeper->async_wait([run, io](error_code ec) {
    if (ec || run->closing) return;
    const int64_t now = monoNow();
    std::vector<std::pair<std::shared_ptr<ConnState>, bool>> due;
    bool none;
    {
      os::MutexLock g(io->connsMutex);
      none = io->conns.empty();
      for (ConnState* c : io->conns) {
        if (c->isAway()) continue;  // its fields are its blocked thread's until it is back
        const auto up = c->checkTime(now);
        if (up == ConnState::TimeUp::kNo) continue;
        if (auto held = c->weak_from_this().lock())
          due.emplace_back(std::move(held), up == ConnState::TimeUp::kWriting);
      }
    }
    for (auto& [c, reset] : due) c->expire(reset);
    // A loop that answered nothing since the last sweep keeps a few stacks and read buffers
    // for the next answers, not all that a burst of them at once left cached.
    const uint64_t answers = io->answers.load(std::memory_order_relaxed);
    if (answers == io->answersAtSweep) {
      trimThreadStacks(kQuietKept);
      trimThreadReadBuffers(kQuietKept);
    }
    io->answersAtSweep = answers;
    if (run->draining) drainIdle(io, false);
    if (releaseAfterBurst(*run, now) || !none) return sweepLater(run, io);
    os::MutexLock g(io->connsMutex);
    // One placed since the walk found the sweeper running, and left it to go on.
    if (!io->conns.empty()) {
      g.Unlock();
      return sweepLater(run, io);
    }
    io->sweepResting = true;
  });
}

namespace {

// The loop's connections, each held so that it outlives the walk; one between its last
// owner's release and its destructor is skipped. None is let go under the lock, whose
// taking its destructor would wait for.
std::vector<std::shared_ptr<ConnState>> heldConns(IoThread& io) {
  std::vector<std::shared_ptr<ConnState>> all;
  os::MutexLock g(io.connsMutex);
  for (ConnState* c : io.conns)
    if (auto held = c->weak_from_this().lock()) all.push_back(std::move(held));
  return all;
}

}  // namespace

void startIoThreads(const std::shared_ptr<ServeRun>& run, unsigned n, int spares) {
  // Each thread's reactor (its descriptors) is made here, before any connection is taken:
  // made later, at a thread's first timer or connection, it could find every descriptor in
  // use.
  for (unsigned i = 0; i < n; i++) {
    auto io = std::make_shared<IoThread>();
    io->sweeper = std::make_unique<asio::steady_timer>(io->ioc);
    run->ios.push_back(std::move(io));
  }
  for (auto& io : run->ios) {
    asio::post(io->ioc, [run, io] { sweepLater(run, io); });
    io->keepRunning.emplace(asio::make_work_guard(io->ioc));
  }
  // Each thread opens what its clock reads when it starts; the first accept (and the first
  // measure of the clocks) waits for them all, for the same reason as the reactors above.
  run->threads = std::make_shared<LoopThreads>(run->ios, spares);
  run->threads->start();
}

void stopIoThreads(ServeRun& run) {
  for (auto& io : run.ios) {
    asio::post(io->ioc, [io] {
      io->sweeper->cancel();
      for (auto& c : heldConns(*io)) {
        if (c->isAway()) c->shutdownAway();
        else c->closeSocket();
      }
    });
  }
  for (auto& io : run.ios) io->keepRunning.reset();
  run.threads->finish();
  for (auto& io : run.ios)
    for (auto& c : heldConns(*io)) c->failQueued(Error("use of closed network connection"));
}

// During a graceful shutdown, on each io thread: connections that wait for a request, with
// nothing of it arrived, are closed; a fresh one (the client may be about to send its first
// request) only once it has waited a while. The first time, every connection is told
// (noticeShutdown), which only taken-over ones that asked for it hear.
void drainIdle(const std::shared_ptr<IoThread>& io, bool first) {
  constexpr int64_t kFreshWaitNs = 1'000'000'000;
  const int64_t now = monoNow();
  std::vector<std::shared_ptr<ConnState>> idle, told;
  {
    os::MutexLock g(io->connsMutex);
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


}  // namespace platform::http::internal
