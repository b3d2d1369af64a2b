// Compiled, not run, by the clang build's tests thread_annotations_*: with no FAULT defined
// every use below is sound and must compile under -Wthread-safety -Werror; each FAULT is one
// mistake the analysis must reject, so that annotations that quietly became empty (or a
// lock the analysis cannot see) fail a test instead of checking nothing.
#include <condition_variable>

#include "platform/os/thread_annotations.hpp"

namespace {

using platform::os::Mutex;
using platform::os::MutexLock;

class Counter {
 public:
  void Add() QUARN_EXCLUDES(mu_) {
    MutexLock l(mu_);
    addLocked();
    l.Unlock();
    cv_.notify_all();
    l.Lock();
    n_++;
  }

  int WaitForAny() QUARN_EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (n_ == 0) l.Wait(cv_);
#if FAULT == 1  // a guarded field read with its mutex given up
    l.Unlock();
    return n_;
#else
    return n_;
#endif
  }

  int Peek() {
#if FAULT == 2  // a guarded field read with no lock at all
    return n_;
#else
    MutexLock l(mu_);
    return n_;
#endif
  }

  void AddTwice() QUARN_EXCLUDES(mu_) {
#if FAULT == 3  // a function that requires the mutex, called without it
    addLocked();
#else
    MutexLock l(mu_);
    addLocked();
#endif
  }

 private:
  void addLocked() QUARN_REQUIRES(mu_) { n_++; }

  Mutex mu_;
  std::condition_variable cv_;
  int n_ QUARN_GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.Add();
  c.AddTwice();
  return c.WaitForAny() + c.Peek() > 0 ? 0 : 1;
}
