/*
 * Checks the bounded map's lookups, replacement and eviction, then its behaviour under threads.
 * The single-threaded tests lean on one rule: with a limit L of 2 or more, the put that brings the
 * count to L also evicts the oldest key, leaving L - 1. The last test runs readers against writers
 * and counts values whose fields do not belong together.
 */
#include "kettrin/hashmap/map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kettrin {
namespace {

struct Wide {
  int64_t a = 0, b = 0, c = 0;
};

// Every key collides, so eviction has to shift whole probe runs around.
struct SameHash {
  size_t operator()(int64_t) const { return 42; }
};

TEST(LimitMap, GetAndReplace) {
  LimitMap<int64_t, Wide> m(16);
  EXPECT_FALSE(m.Get(1).second);
  m.Put(1, Wide{1, 2, 3});
  auto [v, ok] = m.Get(1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.c, 3);
  m.Put(1, Wide{7, 8, 9});
  EXPECT_EQ(m.Get(1).first.a, 7);
  EXPECT_EQ(m.Count(), 1);
}

TEST(LimitMap, EvictsOldestAtTheLimit) {
  constexpr int64_t kLimit = 8192;
  LimitMap<int64_t, int64_t> m(kLimit);
  for (int64_t k = 0; k < kLimit - 1; ++k) m.Put(k, k * 10);
  EXPECT_EQ(m.Count(), kLimit - 1);
  EXPECT_TRUE(m.Get(0).second);

  // Putting or reading a present key does not move it in the order.
  m.Put(0, 5);
  EXPECT_EQ(m.Get(0).first, 5);
  EXPECT_EQ(m.Count(), kLimit - 1);

  m.Put(kLimit - 1, 1);  // the 8192nd distinct key
  EXPECT_FALSE(m.Get(0).second);
  EXPECT_TRUE(m.Get(1).second);
  EXPECT_TRUE(m.Get(kLimit - 1).second);
  EXPECT_EQ(m.Count(), kLimit - 1);

  // The evicted key comes back as a new one and pushes out the then oldest.
  m.Put(0, 0);
  EXPECT_TRUE(m.Get(0).second);
  EXPECT_FALSE(m.Get(1).second);
  EXPECT_TRUE(m.Get(2).second);
  EXPECT_EQ(m.Count(), kLimit - 1);
  for (int64_t k = 2; k < kLimit - 1; ++k) ASSERT_EQ(m.Get(k).first, k * 10) << k;
}

TEST(LimitMap, EvictionKeepsCollidingKeysReachable) {
  // Limit 8 gives 16 slots, and hash 42 starts every probe at 42 & 15 = 10. The eight keys present
  // during a put fill slots 10 to 15 and wrap to 0 and 1, so the shifting is tested across the
  // table's end too.
  LimitMap<int64_t, int64_t, SameHash> m(8);
  for (int64_t k = 0; k < 40; ++k) {
    m.Put(k, -k);
    for (int64_t j = 0; j <= k; ++j) {
      bool want = j > k - 7;  // the last limit-1 keys survive
      ASSERT_EQ(m.Get(j).second, want) << "key " << j << " after " << k;
      if (want) {
        ASSERT_EQ(m.Get(j).first, -j);
      }
    }
  }
}

TEST(LimitMap, TinyLimitsDoNotBlock) {
  // A limit below 2 still leaves one key: the first put finds the eviction queue empty and removes
  // nothing, and each later put evicts its predecessor.
  for (int64_t limit : {-3, 0, 1, 2}) {
    LimitMap<int64_t, int64_t> m(limit);
    for (int64_t k = 0; k < 10; ++k) m.Put(k, k);
    EXPECT_TRUE(m.Get(9).second) << limit;
    EXPECT_FALSE(m.Get(8).second) << limit;
    EXPECT_EQ(m.Count(), 1) << limit;
  }
}

TEST(LimitMap, ConcurrentReadersNeverSeeTornValues) {
  LimitMap<int64_t, Wide> m(64);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (int64_t k = 0; k < 200; ++k) {
          auto [v, ok] = m.Get(k);
          // Key k is only ever stored with k, 2k and 3k, so any other mix is a torn copy. A miss
          // is fine, since 200 keys compete for 63 places.
          if (ok && (v.a != k || v.b != k * 2 || v.c != k * 3)) bad.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (int64_t k = 0; k < 200; ++k) m.Put(k, Wide{k, k * 2, k * 3});
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(m.Count(), 63);
}

}  // namespace
}  // namespace kettrin
