// A connection's time: the deadlines of its reading and writing, the wait for room to write
// an answer (the stall limit), and since when it has waited for a request. The clock reads
// no clock and no socket: every time, and what the client has taken of the stream, comes
// from the caller, so that each rule can be tried against chosen times.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "platform/http/internal/run.hpp"

namespace platform::http::internal {

// Steady-clock nanoseconds, the unit of connection deadlines (0: no deadline).
int64_t monoNow();

// Where a rule needs the time only under some limit, it is given the clock to read (now, a
// callable) rather than the time: a clock read for every request, needed or not, is a
// measurable part of the cost of a small answer.
template <class F>
concept ClockReading = std::is_invocable_r_v<int64_t, F>;

class ConnClock {
 public:
  // The limits are the run's, read as they are asked for.
  explicit ConnClock(const ServeRun& run) : run_(&run) {}
  ConnClock(const ConnClock&) = delete;
  ConnClock& operator=(const ConnClock&) = delete;

  // Whether the connection's time is up, for the sweeper on its thread: for its reading, or
  // for an answer (whose queued bytes the client will then not take). taken: what the client
  // has taken of the stream, as the system counts it (0 where it does not); asked only
  // while a wait for room is under way (waitingForRoom).
  enum class TimeUp { kNo, kReading, kWriting };
  TimeUp checkTime(int64_t now, uint64_t taken);
  bool waitingForRoom() const { return stallDeadline_.load(std::memory_order_relaxed) != 0; }

  // ---- deadlines (0: none). Reading covers the TLS handshake, a request's head and body,
  // and the keep-alive wait; writing covers an answer.
  int64_t readDeadline() const { return readDeadline_; }
  void setReadDeadline(int64_t d) { readDeadline_ = d; }
  void clearDeadlines() { readDeadline_ = writeDeadline_ = 0; }
  // The deadlines and the stall wait all end (the connection is closed for its time).
  void expire() {
    clearDeadlines();
    stallDeadline_.store(0, std::memory_order_relaxed);
  }
  // The TLS handshake begins: it is timed as a read.
  void handshakeStarts(ClockReading auto now) {
    if (run_->tlsHandshakeNs) readDeadline_ = now() + run_->tlsHandshakeNs;
  }
  // The wait for a request begins. A new connection's wait for its first request is timed
  // as the reading of that request's head (a client that connects and never asks would
  // otherwise keep its socket for good); later waits by the idle limit.
  void idleWaitStarts(ClockReading auto now, bool fresh) {
    readDeadline_ = fresh ? headDeadline(now()) : run_->idleNs ? now() + run_->idleNs : 0;
    writeDeadline_ = 0;
  }
  // The read deadline of a request head begun at start: the sooner of its limits, 0 for none.
  int64_t headDeadline(int64_t start) const {
    int64_t d = 0;
    for (int64_t limit : {run_->readHeaderNs, run_->readNs})
      if (limit && (d == 0 || start + limit < d)) d = start + limit;
    return d;
  }
  // A request's first byte came at start: its deadlines run from then.
  void requestStarts(int64_t start) {
    headStarted_ = true;
    requestStart_ = start;
    readDeadline_ = headDeadline(start);
  }
  // The same, now; the start matters only under a read limit, and is read only then.
  void requestStarts(ClockReading auto now) { requestStarts(run_->readHeaderNs || run_->readNs ? now() : 0); }
  // The task begins to serve a request. One whose start nobody told (it was here already,
  // behind the last one) starts now; the next one's start is then to be told again.
  void serveStarts(ClockReading auto now) {
    if (!headStarted_) requestStarts(now());
    headStarted_ = false;
  }
  // The head is read: the request's body is read within the read limit of its first byte,
  // and the answer written within the write limit of now.
  void headDone(ClockReading auto now) {
    readDeadline_ = run_->readNs ? requestStart_ + run_->readNs : 0;
    writeDeadline_ = run_->writeNs ? now() + run_->writeNs : 0;
  }
  // The rest of a body no handler read is skipped: timed as the next request's head, unless
  // the request's own read deadline still runs.
  void drainStarts(ClockReading auto now) {
    if (readDeadline_ == 0) readDeadline_ = headDeadline(now());
  }
  // A wait for more of a request's body: under the body stall limit as well. Returns the
  // deadline to put back once the wait ends (bodyWaitEnds).
  int64_t bodyWaitStarts(ClockReading auto now) {
    const int64_t saved = readDeadline_;
    if (run_->bodyStallNs) {
      const int64_t stall = now() + run_->bodyStallNs;
      if (saved == 0 || stall < saved) readDeadline_ = stall;
    }
    return saved;
  }
  void bodyWaitEnds(int64_t saved) { readDeadline_ = saved; }

  // ---- the wait for a request. When the connection began to wait for one: for its first
  // byte, the rest of its head, or (TLS) the handshake before it; 0 from the end of a head
  // until the next wait. Those that have waited longest, whichever thread they are on, are
  // closed first when the server runs out of descriptors, so clients that trickle heads or
  // handshakes cannot hold every descriptor for as long as the time limits let them, and a
  // new client is not the one to go. A time, so that waits on different threads compare;
  // written by the owning thread only, read by the accepting one.
  void markIdle(int64_t now) { idleSince_.store(std::max<int64_t>(now, 1), std::memory_order_relaxed); }
  void clearIdle() { idleSince_.store(0, std::memory_order_relaxed); }
  void setIdleSince(int64_t since) { idleSince_.store(since, std::memory_order_relaxed); }
  int64_t idleAt() const { return idleSince_.load(std::memory_order_relaxed); }

  // ---- the wait for room to write an answer. Atomic: a handler writing off the
  // connection's task waits on its own thread. A taken-over connection is under the stall
  // limit too: a peer that stops reading would otherwise hold whoever sends to it (a
  // broadcast loop, say).
  //
  // Whether there is a stall limit at all: without one, a wait need not read the clock.
  bool stallLimited() const { return run_->writeStallNs != 0; }
  // A wait starts, or one under way has seen the client take bytes.
  void stallStarts(int64_t now) {
    if (run_->writeStallNs == 0) return;
    stallTaken_.store(0, std::memory_order_relaxed);  // the first look counts as a move
    stallDeadline_.store(now + run_->writeStallNs, std::memory_order_relaxed);
  }
  // stallStarts at the time of now, read only where there is a limit.
  void stallStartsNow() {
    if (stallLimited()) stallStarts(monoNow());
  }
  void stallEnds() { stallDeadline_.store(0, std::memory_order_relaxed); }

 private:
  const ServeRun* run_;
  int64_t readDeadline_ = 0, writeDeadline_ = 0;
  int64_t requestStart_ = 0;  // a request's first byte
  bool headStarted_ = false;  // requestStart_ and the read deadline are set for the head read
  std::atomic<int64_t> idleSince_{0};
  // The end of the current wait for room (0: not waiting), and what the client had taken of
  // the stream at the last look at that wait.
  std::atomic<int64_t> stallDeadline_{0};
  std::atomic<uint64_t> stallTaken_{0};
};

// Marks a wait for room to write an answer, for the stall limit.
class WriteWait {
 public:
  explicit WriteWait(ConnClock& c) : c_(c) { c.stallStartsNow(); }
  ~WriteWait() { c_.stallEnds(); }
  WriteWait(const WriteWait&) = delete;
  WriteWait& operator=(const WriteWait&) = delete;

 private:
  ConnClock& c_;
};

}  // namespace platform::http::internal
