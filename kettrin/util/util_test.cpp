/*
 * Pins down the checksum, byte-order and random helpers by fixed vectors and by rules their
 * results must keep. The id test follows a running counter from call to call, while the bounded
 * generator is checked for rejected limits, range and coverage.
 */
#include "kettrin/util/util.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

namespace kettrin {
namespace {

uint32_t crcOf(const std::string& s) {
  return CRC32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(Util, CRC32KnownVectors) {
  struct Case {
    std::string in;
    uint32_t want;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) EXPECT_EQ(crcOf(c.in), c.want) << c.in;
}

TEST(Util, Int64ToBytes) {
  auto b = Int64ToBytes(0x0102030405060708);
  std::array<uint8_t, 8> want{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(b, want);
  auto m = Int64ToBytes(-1);
  for (uint8_t x : m) EXPECT_EQ(x, 0xFF);
}

TEST(Util, ProcessBytesArePidMostSignificantFirst) {
  // The cast through uint32_t clears the upper half before widening, so bytes 0 to 3 are zero and
  // the pid fills bytes 4 to 7.
  auto want = Int64ToBytes(static_cast<int64_t>(static_cast<uint32_t>(getpid())));
  EXPECT_EQ(ProcessBytes(), want);
  EXPECT_EQ(ProcessBytes()[0], 0);
  EXPECT_EQ(ProcessBytes()[3], 0);
}

TEST(Util, RandIdLayout) {
  int64_t prev = RandId();
  EXPECT_GE(prev, 0);
  for (int i = 0; i < 1000; ++i) {
    int64_t id = RandId();
    EXPECT_GE(id, 0);
    // The low 32 bits count calls; nothing else draws ids in this test.
    EXPECT_EQ(static_cast<uint32_t>(id), static_cast<uint32_t>(prev) + 1);
    prev = id;
  }
  // inc advances the counter that RandId puts in its low half, so a direct call continues the same
  // sequence.
  int64_t counter = inc();
  EXPECT_EQ(static_cast<uint32_t>(counter), static_cast<uint32_t>(prev) + 1);
}

TEST(Util, RandStrict) {
  for (int64_t bad : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    auto [v, err] = RandStrict(bad);
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(err) << bad;
  }
  auto [one, err1] = RandStrict(1);
  EXPECT_EQ(one, 0);
  EXPECT_FALSE(err1);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto [v, err] = RandStrict(10);
    ASSERT_FALSE(err);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  // In 2000 even draws a given value is missed with chance 0.9^2000, so a gap means part of the
  // range is unreachable.
  EXPECT_EQ(seen.size(), 10u);
  auto [big, errb] = RandStrict(INT64_MAX);
  EXPECT_FALSE(errb);
  EXPECT_GE(big, 0);
}

}  // namespace
}  // namespace kettrin
