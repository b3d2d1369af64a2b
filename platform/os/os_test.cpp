#include <cerrno>
#include <thread>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#endif

#include "platform/os/cpus.hpp"
#include "platform/os/error.hpp"
#include "platform/os/random.hpp"
#include "platform/os/stacktrace.hpp"

namespace platform::os {
namespace {

TEST(OsRandom, FillsWithBytesThatDifferBetweenCalls) {
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> b(32);
    ASSERT_EQ(FillRandom(b), "");
    seen.insert(b);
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

#ifndef _WIN32
// A process pinned to one core (taskset) must not size itself by the machine.
TEST(OsCpus, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
    if (CPU_ISSET(i, &saved)) first = i;
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  unsigned n = UsableCpus();
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(n, 1u);
}
#endif

}  // namespace
}  // namespace platform::os
