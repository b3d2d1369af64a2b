// The connection clock's one rule with a history: the stall limit of a wait for room.
#include "platform/http/internal/conn_clock.hpp"

#include <chrono>

namespace platform::http::internal {

int64_t monoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The system wakes a writer only once a good part of what is queued has gone (on Linux, half
// of what waits unsent): a client that takes bytes all the while, only slowly, may see out the
// limit within one wait. So, where the kernel counts what the client has taken, each look at a
// waiting connection starts the limit over while that count moves, and the limit then runs
// from the last byte taken. Elsewhere it runs from the start of the wait.
ConnClock::TimeUp ConnClock::checkTime(int64_t now, uint64_t taken) {
  if (writeDeadline_ != 0 && now >= writeDeadline_) return TimeUp::kWriting;
  if (int64_t stall = stallDeadline_.load(std::memory_order_relaxed); stall != 0) {
    if (taken != stallTaken_.exchange(taken, std::memory_order_relaxed)) {
      // A wait that ended meanwhile cleared the deadline; it stays cleared.
      stallDeadline_.compare_exchange_strong(stall, now + run_->writeStallNs, std::memory_order_relaxed);
    } else if (now >= stall) {
      return TimeUp::kWriting;
    }
  }
  if (readDeadline_ != 0 && now >= readDeadline_) return TimeUp::kReading;
  return TimeUp::kNo;
}

}  // namespace platform::http::internal
