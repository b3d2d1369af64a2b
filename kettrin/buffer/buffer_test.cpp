/*
 * Checks the buffer and its pool through their public functions. The first tests drive one buffer
 * directly, comparing it with a string built alongside or with a table of expected reads, and the
 * next passes null to the free functions. The pool tests then take and return buffers, on one
 * thread and later on eight at once, to see that they arrive empty and that two held together are
 * distinct.
 */
#include "kettrin/buffer/buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kettrin {
namespace {

TEST(Buffer, GrowsAndKeepsContents) {
  Buffer b;
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.Cap(), 0u);
  std::string want;
  // The pieces add up to 3890 bytes, so the storage is reallocated repeatedly, from 64 bytes up to
  // 4096, and must carry its contents along.
  for (int i = 0; i < 1000; ++i) {
    std::string piece = std::to_string(i) + ",";
    auto [n, err] = b.WriteString(piece);
    EXPECT_EQ(n, piece.size());
    EXPECT_FALSE(err);
    want += piece;
  }
  auto [n, err] = b.Write(std::span<const char>("xyz", 3));
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(err);
  want += "xyz";
  EXPECT_EQ(b.String(), want);
  EXPECT_EQ(b.Len(), static_cast<ptrdiff_t>(want.size()));
  // Reset only zeroes the length, so the storage stays for reuse.
  size_t cap = b.Cap();
  b.Reset();
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.Cap(), cap);
  EXPECT_EQ(b.String(), "");
}

TEST(Buffer, Read) {
  struct Case {
    std::string contents;
    size_t dst;
    std::string read;
    std::string left;
  };
  const Case cases[] = {
      {"hello world", 5, "hello", " world"},  // copied bytes leave the front
      {"hello", 5, "hello", "hello"},         // nothing remains: the buffer is left as it was
      {"hi", 10, "hi", "hi"},
      {"abc", 0, "", "abc"},
      {"", 4, "", ""},
  };
  for (const Case& c : cases) {
    Buffer b;
    b.WriteString(c.contents);
    std::string dst(c.dst, '\0');
    auto [n, err] = b.Read(std::span<char>(dst));
    EXPECT_FALSE(err) << c.contents;
    EXPECT_EQ(dst.substr(0, n), c.read) << c.contents;
    EXPECT_EQ(b.String(), c.left) << c.contents;
  }
}

TEST(Buffer, AbsentBuffer) {
  char dst[4];
  auto [n0, err0] = Read(nullptr, std::span<char>(dst, 0));
  EXPECT_EQ(n0, 0u);
  EXPECT_FALSE(err0);
  auto [n1, err1] = Read(nullptr, std::span<char>(dst, 4));
  EXPECT_EQ(n1, 0u);
  EXPECT_EQ(err1, EOF_());
  EXPECT_EQ(String(nullptr), "");
  Free(nullptr);  // ignored
}

TEST(BufferPool, HandsOutEmptyBuffers) {
  Buffer* b = NewBufferByPool();
  b->WriteString("left over");
  b->Free();
  // A thread's cache hands out the object put last, so the first round receives the buffer that
  // held text and shows that Get resets it.
  for (int i = 0; i < 100; ++i) {
    Buffer* c = NewBufferByPool();
    EXPECT_EQ(c->Len(), 0);
    c->WriteString("x");
    c->Free();
  }
}

TEST(BufferPool, ManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        Buffer* a = NewBufferByPool();
        Buffer* b = NewBufferByPool();
        ASSERT_NE(a, b);
        ASSERT_EQ(a->Len(), 0);
        a->WriteString(std::to_string(t));
        b->WriteString(std::to_string(i));
        ASSERT_EQ(a->String(), std::to_string(t));
        // Hand buffers across threads' caches now and then.
        a->Free();
        b->Free();
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kettrin
