// Buffer: a growable byte buffer in which log lines and other short texts are assembled.
// Buffers usually come from the process-wide pool (NewBufferByPool) and go back with Free.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kettrin/error.hpp"

namespace kettrin {

class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { delete[] data_; }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Appends all the bytes; the count is always the number given and the error always none.
  std::pair<size_t, Error> Write(std::span<const char> p) {
    append(p.data(), p.size());
    return {p.size(), Error()};
  }
  std::pair<size_t, Error> Write(const void* p, size_t n) {
    append(static_cast<const char*>(p), n);
    return {n, Error()};
  }
  std::pair<size_t, Error> WriteString(std::string_view s) {
    append(s.data(), s.size());
    return {s.size(), Error()};
  }
  // Single bytes are the common case when lines are assembled; keep them inline.
  void WriteByte(char c) {
    if (len_ == cap_) grow(1);
    data_[len_++] = c;
  }

  std::string String() const { return std::string(data_ == nullptr ? "" : data_, len_); }
  std::string_view View() const { return std::string_view(data_ == nullptr ? "" : data_, len_); }
  const char* Data() const { return data_; }
  std::ptrdiff_t Len() const { return static_cast<std::ptrdiff_t>(len_); }
  size_t Cap() const { return cap_; }
  void Reset() { len_ = 0; }

  // Copies min(len(dst), Len()) bytes to dst; when bytes remain after them, the copied
  // bytes are removed from the front.
  std::pair<size_t, Error> Read(std::span<char> dst);

  // Gives the buffer back to the process-wide pool; the caller must not touch it afterwards.
  void Free();

  // Makes room for n more bytes without changing the contents.
  void Reserve(size_t n) {
    if (cap_ - len_ < n) grow(n);
  }

 private:
  void append(const char* p, size_t n) {
    if (n == 0) return;
    if (cap_ - len_ < n) grow(n);
    std::char_traits<char>::copy(data_ + len_, p, n);
    len_ += n;
  }
  void grow(size_t need);

  char* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// A new empty buffer, not from the pool.
Buffer* NewBuffer();
// An idle buffer from the process-wide pool, or a new one; always with length 0.
Buffer* NewBufferByPool();

// The operations that accept an absent buffer.
std::string String(const Buffer* b);
// On an absent buffer: count 0 and no error for an empty destination, else EOF.
std::pair<size_t, Error> Read(Buffer* b, std::span<char> dst);
void Free(Buffer* b);

}  // namespace kettrin
