// Waits in tests with a time limit: a thread, a server or a handler that never gets where the
// test waits for it fails the test with what did not happen, instead of holding it until the
// test runner's limit says only that it timed out. Test builds only.
//
// Past the limit the test's process ends there (after the failure is reported): whatever did
// not finish is still running, on what the test owns, and a future of std::async waits for
// it again in its destructor, so there is no way out of the test that does not hang. Each
// test runs in a process of its own under the test runner, so the others are unaffected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <source_location>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace platform::os::testing {

// Long enough never to run out on a loaded two-core machine (a sanitizer build, Wine) for
// anything a test waits for, short of the test runner's own limit.
inline constexpr std::chrono::seconds kWaitLimit{60};

[[noreturn]] inline void GiveUpWaiting(std::string_view what, std::chrono::seconds limit,
                                       const std::source_location& at) {
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << "gave up after " << limit.count() << " s waiting for " << what;
  std::fflush(nullptr);
  std::_Exit(1);
}

// f's value (or its exception), once it is ready; `what` names what makes it ready, as in
// "the handler to start".
template <class T>
T WaitFor(std::future<T>& f, std::string_view what, std::chrono::seconds limit = kWaitLimit,
          const std::source_location& at = std::source_location::current()) {
  if (f.wait_for(limit) != std::future_status::ready) GiveUpWaiting(what, limit, at);
  return f.get();
}
template <class T>
T WaitFor(std::future<T>&& f, std::string_view what, std::chrono::seconds limit = kWaitLimit,
          const std::source_location& at = std::source_location::current()) {
  return WaitFor(f, what, limit, at);
}

// Waits on cv (with lock held) until ready() holds.
template <class Pred>
void WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::string_view what, Pred ready,
             std::chrono::seconds limit = kWaitLimit,
             const std::source_location& at = std::source_location::current()) {
  if (!cv.wait_for(lock, limit, std::move(ready))) GiveUpWaiting(what, limit, at);
}

// Holds each of n threads until all n have arrived, within the limit. In place of std::barrier
// and std::latch, whose waits under MinGW's runtime miss their wake-up now and then.
class Meeting {
 public:
  explicit Meeting(int n) : left_(n) {}
  Meeting(const Meeting&) = delete;
  Meeting& operator=(const Meeting&) = delete;

  void ArriveAndWait(std::string_view what = "the other threads to arrive",
                     const std::source_location& at = std::source_location::current()) {
    std::unique_lock lock(m_);
    if (--left_ == 0) cv_.notify_all();
    WaitFor(cv_, lock, what, [this] { return left_ <= 0; }, kWaitLimit, at);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
};

}  // namespace platform::os::testing
