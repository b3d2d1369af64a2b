// The threads that run the io threads' event loops, and the spares that take a loop over when
// the thread running it is stuck.
//
// Code on a task may block its thread: a handler's database call, a downstream request, a
// file system that is slow or far away. Such a thread is lost to every other connection on
// its loop, so a monitor watches each loop's steps (task.hpp): one that has run for longer
// than kStuckNs, on a thread found asleep in the system twice in a row (not running, nor
// waiting for a processor), has its loop given to a spare thread, which goes on with the loop's other connections, accepts and timers.
// The blocked thread finishes its step where it is, then leaves the loop, hands its task to
// the loop's new thread and becomes a spare itself. Spares are made as they are needed, at
// most maxSpare beyond one per loop, and end after kSpareIdleNs without work. With every
// spare taken, a loop stays with its blocked thread until the step ends (and new connections
// go to other loops meanwhile); when serving ends, spares are made past the bound, so that a
// blocked loop still closes its connections.
//
// A server with no step running has nothing to watch: the monitor looks less and less often,
// then rests without a timeout until the next step starts (task.hpp), so that an idle server
// sleeps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/http/internal/task.hpp"
#include "platform/os/cpus.hpp"
#include "platform/os/thread_annotations.hpp"

namespace platform::http::internal {

struct IoThread;

// A step longer than this has its loop given to a spare.
inline constexpr int64_t kStuckNs = 1'000'000;
// Where the system does not tell whether a thread sleeps, a long step's processor time is
// judged over this (such clocks count in timer ticks).
inline constexpr int64_t kCoarseWindowNs = 32'000'000;
// A spare with no loop to run for this long ends.
inline constexpr int64_t kSpareIdleNs = 10'000'000'000;
// Spares beyond one thread per loop, unless the server says otherwise.
inline constexpr int kDefaultSpares = 256;

class LoopThreads : public std::enable_shared_from_this<LoopThreads>, private StepWatcher {
 public:
  LoopThreads(std::vector<std::shared_ptr<IoThread>> ios, int maxSpare);
  ~LoopThreads();

  // Starts a thread for each loop, and the monitor; returns once every thread has made its
  // processor clock (made later, it could find every descriptor taken).
  void start();

  // The processor time of the thread that runs loop i now (-1 where the system cannot
  // tell), and a number that changes whenever another thread takes the loop.
  void clockOf(size_t i, int64_t& used, int64_t& waited, uint64_t& runner);

  // Returns once every loop has ended (its work done, after the caller let go of it): spares
  // are made past the bound for loops still held by a blocked thread. A thread still blocked
  // in a step of a loop it has lost is left to end on its own.
  void finish();

  // Whether the monitor rests now: no step has begun for a while. Once it does, wake is
  // called on the thread of the step that ends the rest (it must not block).
  bool resting() const QUARN_EXCLUDES(m_);
  void onWake(std::function<void()> wake) QUARN_EXCLUDES(m_);

  // Loops given to spares so far, and threads now running (for tests and benchmarks).
  uint64_t handOffs() const;
  int threads() const;

 private:
  struct Runner;
  void runnerMain(Runner* r) QUARN_EXCLUDES(m_);
  void monitorMain() QUARN_EXCLUDES(m_);
  // True while the loop is in a step; stepped set when a step began since the last look.
  bool watch(size_t i, int64_t now, bool& stepped) QUARN_REQUIRES(m_);
  Runner* spare(bool pastBound) QUARN_REQUIRES(m_);      // a parked runner, a new one, or none
  Runner* launch() QUARN_REQUIRES(m_);                   // none when no thread can be made
  // The monitor's rest (monitorMain): raised on every loop, or lowered, with m_ held.
  void markRest(bool on) QUARN_REQUIRES(m_);
  void stepStarted() override QUARN_EXCLUDES(m_);

  const std::vector<std::shared_ptr<IoThread>> ios_;
  const int maxSpare_;

  mutable os::Mutex m_;
  // Every record made; kept for the clocks' readers. A record's own fields are read and
  // written with m_ held too.
  std::vector<std::unique_ptr<Runner>> runners_ QUARN_GUARDED_BY(m_);
  std::vector<Runner*> loopRunner_ QUARN_GUARDED_BY(m_);  // who runs each loop now
  std::vector<uint64_t> generation_ QUARN_GUARDED_BY(m_);  // moves on with each new runner of a loop
  std::vector<bool> ended_ QUARN_GUARDED_BY(m_);
  std::vector<bool> draining_ QUARN_GUARDED_BY(m_);   // a thread runs what an ended loop left behind
  std::vector<uint64_t> returned_ QUARN_GUARDED_BY(m_);  // blocked threads that came back from each loop
  std::condition_variable endedCv_;                    // ended_ changed
  int live_ QUARN_GUARDED_BY(m_) = 0;
  int clocks_ QUARN_GUARDED_BY(m_) = 0;
  std::condition_variable clocksCv_;  // clocks_ grew
  bool finishing_ QUARN_GUARDED_BY(m_) = false;
  uint64_t handOffs_ QUARN_GUARDED_BY(m_) = 0;

  // The monitor's view of each loop: the step it last saw and since when; once that step
  // has gone on too long, how many looks in a row found its thread asleep, or (where the
  // system does not tell) when its processor time was read and what it was.
  struct seen {
    uint64_t step = 0;
    int64_t since = 0;
    int asleep = 0;
    int64_t judgedAt = 0;
    int64_t used = -1;
  };
  std::vector<seen> seen_ QUARN_GUARDED_BY(m_);
  std::thread monitor_;
  bool stopMonitor_ QUARN_GUARDED_BY(m_) = false;
  // How the monitor rests: awake; about to (rests raised, one more look after the fence);
  // resting until a step starts.
  enum class Rest { kAwake, kRaised, kResting };
  Rest rest_ QUARN_GUARDED_BY(m_) = Rest::kAwake;
  std::function<void()> onWake_ QUARN_GUARDED_BY(m_);
  std::condition_variable monitorCv_;  // stopMonitor_, finishing_ or rest_ changed
};

}  // namespace platform::http::internal
