// A connection's read buffer: what was read and not yet parsed, in one block that starts
// small, grows for a long request head, and is held only while a request is read or served.
// An idle connection gives the block back to its thread's cache, so keep-alive costs no
// buffer. What blocks hold beyond kReadBufFree is charged to a budget shared by all the
// server's connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform::http::internal {

inline constexpr size_t kReadBufInit = 2048;
// A read buffer grows freely up to this; beyond it (only a request head over 64 KiB does)
// it draws on the server's budget, so that clients that each send most of a megabyte of
// head and stall cannot together hold a megabyte per descriptor. A head that finds the
// budget spent is refused as too large.
inline constexpr size_t kReadBufFree = size_t{64} << 10;
inline constexpr int64_t kReadBufBudget = int64_t{64} << 20;

class ReadBuffer {
 public:
  // budget: what the read buffers of all the server's connections hold beyond kReadBufFree.
  explicit ReadBuffer(std::atomic<int64_t>& budget) : budget_(&budget) {}
  ~ReadBuffer() { refund(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // The unread bytes: [begin(), end()) of data().
  char* data() const { return buf_.get(); }
  size_t begin() const { return beg_; }
  size_t end() const { return end_; }
  size_t capacity() const { return cap_; }
  size_t size() const { return end_ - beg_; }
  bool empty() const { return end_ == beg_; }
  std::string_view unread() const { return {buf_.get() + beg_, end_ - beg_}; }
  char* unreadData() const { return buf_.get() + beg_; }
  // n unread bytes were parsed.
  void consume(size_t n) { beg_ += n; }
  // Where the next read goes, and how much it may take; then n bytes were read there.
  char* space() const { return buf_.get() + end_; }
  size_t spaceLeft() const { return cap_ - end_; }
  void produced(size_t n) { end_ += n; }
  // Nothing is unread any more.
  void clear() { beg_ = end_ = 0; }

  bool held() const { return buf_ != nullptr; }
  // Holds a block, of the initial size, from the thread's cache where it has one.
  void ensure();
  // Gives the block back (to the thread's cache, if of the initial size) and the budget
  // what it held of it. What was unread is dropped.
  void release();
  // Gives back what the block holds of the budget (the block itself stays).
  void refund();
  // Room at the end: moves what is unread to the front, or grows the block. False when it
  // is full and may not grow, the budget being spent. Holds a block first.
  bool makeRoom();

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, beg_ = 0, end_ = 0;
  size_t charged_ = 0;  // what buf_ holds of the budget
  std::atomic<int64_t>* budget_;
};

// Frees the calling thread's cache of blocks; an io thread calls it as it ends.
void freeThreadReadBuffers();
// Frees all but keep of the calling thread's cached blocks (a quiet loop gives back a burst's).
void trimThreadReadBuffers(size_t keep);

}  // namespace platform::http::internal
