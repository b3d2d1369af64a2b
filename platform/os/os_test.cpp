#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include "platform/os/console.hpp"
#include "platform/os/cpus.hpp"
#include "platform/os/error.hpp"
#include "platform/os/memory.hpp"
#include "platform/os/random.hpp"
#include "platform/os/stacktrace.hpp"
#include "platform/os/wait_testing.hpp"

namespace platform::os {
namespace {

TEST(OsRandom, FillsWithBytesThatDifferBetweenCalls) {
  // Kept as text: g++ 12 at -O3 takes the byte vectors' comparison for a read past any
  // object's size.
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> b(32);
    ASSERT_EQ(FillRandom(b), "");
    seen.emplace(b.begin(), b.end());
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(FillRandom({}), "");
}

[[gnu::noinline]] std::string traceFromHere() { return StackTrace(); }

TEST(OsStackTrace, OneTabbedLinePerFrame) {
  std::string t = traceFromHere();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), '\t');
  EXPECT_EQ(t.back(), '\n');
  EXPECT_NE(t.find("\n\t"), std::string::npos) << t;  // more than one frame
}

TEST(OsError, TextsReadTheSameOnEverySystem) {
  EXPECT_EQ(ErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrorText(EACCES), "Permission denied");
  EXPECT_EQ(ErrorText(EADDRINUSE), "Address already in use");
}

TEST(OsCpus, BetweenOneAndTheMachine) {
  unsigned n = UsableCpus();
  EXPECT_GE(n, 1u);
  if (std::thread::hardware_concurrency() > 0) {
    EXPECT_LE(n, std::thread::hardware_concurrency());
  }
}

// Read from another thread, a clock counts its own thread's time: a spinning thread's, not a
// sleeping one's, nor the reader's.
TEST(OsCpus, ThreadClockIsItsThreadsAndReadFromAnother) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<ThreadCpuClock> spinner, sleeper;
  bool spun = false, done = false;
  auto wait = [&] {
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  };
  std::thread a([&] {
    {
      std::lock_guard l(m);
      spinner.emplace(ThreadCpuClock::Current());
    }
    cv.notify_all();
    // 300 ms, and on a loaded machine on until it has had 200 ms of a processor by its own
    // reading (bounded, for a clock that never gets there).
    const auto start = std::chrono::steady_clock::now();
    volatile unsigned sink = 0;
    for (;;) {
      for (int i = 0; i < 100000; i++) sink = sink + 1;
      const auto now = std::chrono::steady_clock::now();
      if (now - start > std::chrono::seconds(5)) break;
      if (now - start >= std::chrono::milliseconds(300) && spinner->Used() >= 200'000'000) break;
    }
    {
      std::lock_guard l(m);
      spun = true;
    }
    cv.notify_all();
    wait();
  });
  std::thread b([&] {
    {
      std::lock_guard l(m);
      sleeper.emplace(ThreadCpuClock::Current());
    }
    cv.notify_all();
    wait();
  });
  int64_t used, slept;
  {
    std::unique_lock l(m);
    testing::WaitFor(cv, l, "both threads to take their clocks and one to spin",
                     [&] { return spinner && sleeper && spun; });
    used = spinner->Used();
    slept = sleeper->Used();
  }
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_GE(used, 150'000'000) << "a thread that spun 300 ms";
  EXPECT_GE(slept, 0);
  EXPECT_LT(slept, 100'000'000) << "a thread that slept";
}

// Giving freed memory back leaves every block still in use as it was, small or large, and
// may run while other threads allocate and free.
TEST(OsMemory, ReleaseKeepsWhatIsInUse) {
  std::vector<std::string> kept;
  {
    std::vector<std::string> dropped;
    for (int i = 0; i < 2000; ++i) {
      const size_t size = i % 100 < 2 ? (1 << 20) : 64 + static_cast<size_t>(i) * 7 % 4000;
      (i % 2 ? kept : dropped).emplace_back(size, static_cast<char>('a' + i % 26));
    }
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      std::vector<std::string> v;
      v.reserve(200);
      for (int i = 0; i < 200; ++i) v.emplace_back(100 + static_cast<size_t>(i) * 37, 'z');
    }
  });
  for (int i = 0; i < 20; ++i) ReleaseFreeMemory();
  stop = true;
  churn.join();
  for (size_t i = 0; i < kept.size(); ++i) {
    const char want = static_cast<char>('a' + (2 * i + 1) % 26);
    ASSERT_EQ(kept[i].find_first_not_of(want), std::string::npos) << "block " << i << " changed";
  }
}

#ifndef _WIN32
// The first CPU the process may run on, as a set of one; false when the system will not say.
bool firstAllowedCpu(cpu_set_t* one) {
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (!CPU_ISSET(i, &mine)) continue;
    CPU_ZERO(one);
    CPU_SET(i, one);
    return true;
  }
  return false;
}

// A process pinned to one core (taskset) must not size itself by the machine.
TEST(OsCpus, FollowsTheAffinityMask) {
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  ASSERT_TRUE(firstAllowedCpu(&one));
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  unsigned n = UsableCpus();
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(n, 1u);
}

// Two threads spinning on one core each wait for it about half the time, and the clock says
// so, where the kernel keeps the figure.
TEST(OsCpus, ThreadClockCountsTimeWaitedForACore) {
  cpu_set_t one;
  ASSERT_TRUE(firstAllowedCpu(&one));
  std::atomic<int64_t> waited[2] = {-1, -1};
  std::vector<std::thread> spinners;
  for (int k = 0; k < 2; k++) {
    spinners.emplace_back([&, k] {
      sched_setaffinity(0, sizeof one, &one);  // this thread only
      const ThreadCpuClock clock = ThreadCpuClock::Current();
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      volatile unsigned sink = 0;
      while (std::chrono::steady_clock::now() < until) sink = sink + 1;
      waited[k] = clock.Waited();
    });
  }
  for (auto& t : spinners) t.join();
  if (waited[0] < 0 && waited[1] < 0) GTEST_SKIP() << "the kernel keeps no scheduler statistics";
  EXPECT_GE(std::max(waited[0].load(), waited[1].load()), 50'000'000) << "two threads on one core";
}

// Standard output handed over non-blocking (the flag is the open file's, so whoever shares
// it may have set it): a reader slower than the writer must still get every byte.
TEST(OsConsole, NonBlockingStdoutLosesNothing) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(p[1]);
  size_t got = 0;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the pipe fill
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
  });
  const std::string big(1 << 20, 'x');  // many times what a pipe holds
  WriteStdout(big.data(), big.size());
  for (int i = 0; i < 1000; i++) WriteStdout("a line of a log\n", 16);
  ::dup2(saved, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
  ::close(saved);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, big.size() + 16000);
}
#endif

}  // namespace
}  // namespace platform::os
