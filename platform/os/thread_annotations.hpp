// What a mutex guards, said so that the compiler checks it: clang's thread-safety analysis
// (-Wthread-safety, on in the clang build) reports a guarded field touched without its
// mutex held, or a function called without the lock it requires. Other compilers see
// empty annotations, and the code is the same.
//
// libstdc++'s std::mutex carries no annotations, so the analysis cannot see it: a mutex to
// be checked is a Mutex, held by a MutexLock for a scope. A condition variable waits through
// the lock (MutexLock::Wait), so that the analysis knows the mutex is held again after.
//
// The macros carry the project's prefix because headers of this layer are installed, and
// a consumer's own GUARDED_BY (or a library's) must not meet ours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARN_THREAD_ANNOTATION(x)
#endif

// On a type: it is a capability (a mutex), named in the analysis's reports.
#define QUARN_CAPABILITY(name) QUARN_THREAD_ANNOTATION(capability(name))
// On a type: an object that holds a capability for its lifetime (a scoped lock).
#define QUARN_SCOPED_CAPABILITY QUARN_THREAD_ANNOTATION(scoped_lockable)
// On a field: read or written only with the mutex held.
#define QUARN_GUARDED_BY(m) QUARN_THREAD_ANNOTATION(guarded_by(m))
// On a pointer field: what it points to is read or written only with the mutex held.
#define QUARN_PT_GUARDED_BY(m) QUARN_THREAD_ANNOTATION(pt_guarded_by(m))
// On a function: its caller holds these mutexes (and still does when it returns).
#define QUARN_REQUIRES(...) QUARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: its caller must not hold these (it takes them itself).
#define QUARN_EXCLUDES(...) QUARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes these mutexes (or, with none named, the object itself).
#define QUARN_ACQUIRE(...) QUARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it gives these mutexes up (or, with none named, the object itself).
#define QUARN_RELEASE(...) QUARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it takes the mutexes when it returns the given value.
#define QUARN_TRY_ACQUIRE(...) QUARN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it returns a reference to this mutex.
#define QUARN_RETURN_CAPABILITY(m) QUARN_THREAD_ANNOTATION(lock_returned(m))
// On a function the analysis cannot follow (a lock taken in one call and given up in
// another); say why beside it.
#define QUARN_NO_THREAD_SAFETY_ANALYSIS QUARN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform::os {

// A std::mutex the analysis can see. lock, unlock and try_lock keep the standard's
// spelling, so that a std::condition_variable_any or a std::scoped_lock can use it too
// (the analysis does not see through those; MutexLock is the checked way).
class QUARN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QUARN_ACQUIRE() { m_.lock(); }
  void unlock() QUARN_RELEASE() { m_.unlock(); }
  bool try_lock() QUARN_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex from its construction to the end of its scope, or to Unlock. Waits on a
// std::condition_variable give the mutex up while they sleep and hold it again when they
// return, as std::unique_lock's do; a caller loops on its own condition, in its own scope,
// where the analysis sees the guarded fields it reads:
//
//   MutexLock l(mu_);
//   while (!ready_) l.Wait(cv_);
class QUARN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QUARN_ACQUIRE(m) : lock_(m.m_) {}
  ~MutexLock() QUARN_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up before the scope ends (to notify a waiter without holding it, say),
  // and takes it again.
  void Unlock() QUARN_RELEASE() { lock_.unlock(); }
  void Lock() QUARN_ACQUIRE() { lock_.lock(); }

  // Sleeps until cv is notified (or wakes spuriously): the caller checks its condition again.
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // The same, until a deadline: std::cv_status::timeout once it has passed.
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace platform::os
