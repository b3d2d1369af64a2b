// The io threads of a serving run: each loop's sweeper, which closes the connections whose
// time is up, and during a graceful shutdown the close of those waiting for a request.
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/run.hpp"

namespace platform::http::internal {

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

}  // namespace platform::http::internal
