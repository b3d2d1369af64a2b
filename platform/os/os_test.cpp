#include <cerrno>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::os
