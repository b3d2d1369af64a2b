/*
 * Holds the buffer's growth and its front-consuming read, plus free functions that handle a null
 * buffer themselves and pass any other on to the member.
 */
#include "kettrin/buffer/buffer.hpp"

#include <algorithm>
#include <cstring>

#include "kettrin/pool/buffer/pool.hpp"

namespace kettrin {

void Buffer::grow(size_t need) {
  size_t want = len_ + need;
  // Capacity doubles from 64 unless that is too little: a full 64-byte buffer asked for 100 more
  // gets 164, not 128.
  size_t cap = cap_ < 64 ? 64 : cap_ * 2;
  if (cap < want) cap = want;
  char* p = new char[cap];
  if (len_ > 0) std::memcpy(p, data_, len_);
  delete[] data_;
  data_ = p;
  cap_ = cap;
}

std::pair<size_t, Error> Buffer::Read(std::span<char> dst) {
  size_t n = std::min(dst.size(), len_);
  if (n > 0) std::memcpy(dst.data(), data_, n);
  if (n < len_) {
    // The remaining bytes may overlap their new place, which memcpy does not allow.
    std::memmove(data_, data_ + n, len_ - n);
    len_ -= n;
  }
  return {n, Error()};
}

void Buffer::Free() { BufferPool().Put(this); }

Buffer* NewBuffer() { return new Buffer(); }

Buffer* NewBufferByPool() { return BufferPool().Get(); }

std::string String(const Buffer* b) { return b == nullptr ? std::string() : b->String(); }

std::pair<size_t, Error> Read(Buffer* b, std::span<char> dst) {
  if (b == nullptr) {
    if (dst.empty()) return {0, Error()};
    return {0, EOF_()};
  }
  return b->Read(dst);
}

void Free(Buffer* b) {
  if (b != nullptr) b->Free();
}

}  // namespace kettrin
