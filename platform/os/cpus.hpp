// How much of the machine the process may use, for sizing thread pools: a server pinned to
// one core, or held to one core's worth of time by its control group, gains nothing from a
// thread per core of the machine but the cost of switching between them.
#pragma once

#include <cstdint>

namespace platform::os {

// The CPUs the calling thread may run on, bounded by the CPU time quota of the process's
// control group where one is set (rounded up); at least 1.
unsigned UsableCpus();

// The processor time one thread has used, readable from any other thread while it runs: how
// busy each thread of a pool is, for sharing work out among them.
class ThreadCpuClock {
 public:
  // The calling thread's.
  static ThreadCpuClock Current();
  ThreadCpuClock(ThreadCpuClock&& o) noexcept : h_(o.h_), ok_(o.ok_), stats_(o.stats_), state_(o.state_) {
    o.ok_ = false;
    o.stats_ = -1;
    o.state_ = -1;
  }
  ThreadCpuClock& operator=(ThreadCpuClock&&) = delete;
  ~ThreadCpuClock();
  // Nanoseconds of processor time so far; -1 where the system cannot tell.
  int64_t Used() const;
  // Nanoseconds spent ready to run but waiting for a processor so far: what a thread would
  // have used on a machine shared with others; -1 where the system does not keep it.
  int64_t Waited() const;
  // 1 while the thread sleeps in the system (on a lock, a timer, a read, a disk), 0 while it
  // runs or is ready to; -1 where the system does not tell. A thread waiting for a processor
  // counts as ready: the time it has waited shows only once it runs again.
  int Asleep() const;

 private:
  ThreadCpuClock(intptr_t h, bool ok, intptr_t stats = -1, intptr_t state = -1)
      : h_(h), ok_(ok), stats_(stats), state_(state) {}
  intptr_t h_;
  bool ok_;
  // Where the system's scheduling statistics of the thread are read from, held open; -1 if none.
  intptr_t stats_;
  intptr_t state_;  // where its run state is read from, held open; -1 if none
};

}  // namespace platform::os
