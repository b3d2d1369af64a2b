#include "platform/http/internal/read_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace platform::http::internal {
namespace {

// Reads bytes counting up from first into what room the buffer has, as a socket would.
void fillUp(ReadBuffer& b, char& next) {
  while (b.spaceLeft() > 0) {
    b.space()[0] = next++;
    b.produced(1);
  }
}

// Grows the buffer, full each time, until it holds at least cap bytes or may not grow.
bool growTo(ReadBuffer& b, size_t cap, char& next) {
  for (;;) {
    if (!b.makeRoom()) return false;
    fillUp(b, next);
    if (b.capacity() >= cap) return true;
  }
}

TEST(ReadBuffer, GrowsFreelyThenChargesTheBudget) {
  std::atomic<int64_t> budget{0};
  char next = 0;
  {
    ReadBuffer b(budget);
    ASSERT_TRUE(growTo(b, kReadBufFree, next));
    EXPECT_EQ(b.capacity(), kReadBufFree);
    EXPECT_EQ(budget.load(), 0);
    ASSERT_TRUE(b.makeRoom());  // full: doubles, the half past kReadBufFree charged
    EXPECT_EQ(b.capacity(), 2 * kReadBufFree);
    EXPECT_EQ(budget.load(), static_cast<int64_t>(kReadBufFree));
    fillUp(b, next);
    ASSERT_TRUE(b.makeRoom());
    EXPECT_EQ(budget.load(), static_cast<int64_t>(3 * kReadBufFree));
    // What was read survives every move.
    for (size_t i = 0; i < b.size(); i++) ASSERT_EQ(b.data()[i], static_cast<char>(i)) << i;
    b.refund();
    EXPECT_EQ(budget.load(), 0);
    b.refund();  // twice gives nothing back twice
    EXPECT_EQ(budget.load(), 0);
    ASSERT_TRUE(b.makeRoom());
    fillUp(b, next);
    ASSERT_TRUE(b.makeRoom());
    EXPECT_GT(budget.load(), 0);
  }
  EXPECT_EQ(budget.load(), 0) << "a buffer that goes gives back its share";
}

TEST(ReadBuffer, ASpentBudgetRefusesGrowthAndKeepsTheBytes) {
  std::atomic<int64_t> budget{kReadBufBudget - 1000};  // other connections' long heads
  ReadBuffer b(budget);
  char next = 0;
  ASSERT_TRUE(growTo(b, kReadBufFree, next));
  EXPECT_FALSE(b.makeRoom());
  EXPECT_EQ(budget.load(), kReadBufBudget - 1000) << "a refused growth takes nothing";
  EXPECT_EQ(b.capacity(), kReadBufFree);
  EXPECT_EQ(b.size(), kReadBufFree);
  budget = 0;
  EXPECT_TRUE(b.makeRoom());
}

TEST(ReadBuffer, MakesRoomByMovingTheUnreadFirst) {
  std::atomic<int64_t> budget{0};
  ReadBuffer b(budget);
  char next = 0;
  ASSERT_TRUE(b.makeRoom());
  fillUp(b, next);
  const size_t cap = b.capacity();
  b.consume(100);
  ASSERT_TRUE(b.makeRoom());
  EXPECT_EQ(b.capacity(), cap) << "room was made without growing";
  EXPECT_EQ(b.begin(), 0u);
  EXPECT_EQ(b.size(), cap - 100);
  EXPECT_EQ(b.data()[0], static_cast<char>(100));
  EXPECT_EQ(b.spaceLeft(), 100u);

  // All parsed: the next read starts at the front, even with room left at the end.
  b.consume(b.size() - 10);
  b.consume(10);
  ASSERT_TRUE(b.makeRoom());
  EXPECT_EQ(b.end(), 0u);
  EXPECT_EQ(b.spaceLeft(), cap);
}

TEST(ReadBuffer, TheThreadKeepsOnlyBlocksOfTheInitialSize) {
  std::atomic<int64_t> budget{0};
  ReadBuffer b(budget);
  b.ensure();
  EXPECT_EQ(b.capacity(), kReadBufInit);
  const char* first = b.data();
  b.release();
  EXPECT_FALSE(b.held());
  EXPECT_TRUE(b.empty());
  b.ensure();
  EXPECT_EQ(b.data(), first) << "the block came back from the thread's cache";

  char next = 0;
  ASSERT_TRUE(growTo(b, kReadBufFree * 4, next));
  EXPECT_GT(budget.load(), 0);
  b.release();
  EXPECT_EQ(budget.load(), 0);
  EXPECT_EQ(b.capacity(), 0u);
  b.ensure();
  EXPECT_EQ(b.capacity(), kReadBufInit) << "a grown block is not kept";
  b.release();
  freeThreadReadBuffers();
}

}  // namespace
}  // namespace platform::http::internal
