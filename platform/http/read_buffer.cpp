// The read buffer's growth against the server's budget, and the io threads' caches of blocks.
#include "platform/http/internal/read_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::http::internal {
namespace {

// Blocks of the initial size, kept per io thread between the requests of its connections;
// larger ones (a long header's) are not kept. Freed by the thread itself as it ends
// (freeThreadReadBuffers): under MinGW's runtime a thread_local destructor run as an io
// thread ends crashes.
struct ReadBufCache {
  static constexpr size_t kMax = 64;
  std::vector<std::unique_ptr<char[]>> free;
};
constinit thread_local ReadBufCache* t_readBufs = nullptr;

ReadBufCache& readBufs() {
  if (t_readBufs == nullptr) t_readBufs = new ReadBufCache;
  return *t_readBufs;
}

}  // namespace

void freeThreadReadBuffers() {
  delete t_readBufs;
  t_readBufs = nullptr;
}

void trimThreadReadBuffers(size_t keep) {
  if (t_readBufs == nullptr || t_readBufs->free.size() <= keep) return;
  t_readBufs->free.resize(keep);
  t_readBufs->free.shrink_to_fit();
}

void ReadBuffer::ensure() {
  if (buf_) return;
  cap_ = kReadBufInit;
  auto& c = readBufs().free;
  if (!c.empty()) {
    buf_ = std::move(c.back());
    c.pop_back();
    return;
  }
  buf_.reset(new char[cap_]);
}

void ReadBuffer::refund() {
  if (charged_ == 0) return;
  budget_->fetch_sub(static_cast<int64_t>(charged_), std::memory_order_relaxed);
  charged_ = 0;
}

void ReadBuffer::release() {
  refund();
  beg_ = end_ = 0;
  if (!buf_) return;
  auto& c = readBufs().free;
  if (cap_ == kReadBufInit && c.size() < ReadBufCache::kMax) c.push_back(std::move(buf_));
  buf_.reset();
  cap_ = 0;
}

bool ReadBuffer::makeRoom() {
  ensure();
  if (beg_ > 0 && beg_ == end_) beg_ = end_ = 0;
  if (end_ < cap_) return true;
  if (beg_ > 0) {
    std::memmove(buf_.get(), buf_.get() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
    return true;
  }
  const size_t ncap = cap_ * 2;
  if (ncap > kReadBufFree) {
    const auto more = static_cast<int64_t>(ncap - std::max(cap_, kReadBufFree));
    if (budget_->fetch_add(more, std::memory_order_relaxed) + more > kReadBufBudget) {
      budget_->fetch_sub(more, std::memory_order_relaxed);
      return false;
    }
    charged_ += static_cast<size_t>(more);
  }
  std::unique_ptr<char[]> nb(new char[ncap]);
  std::memcpy(nb.get(), buf_.get(), end_);
  buf_ = std::move(nb);
  cap_ = ncap;
  return true;
}

}  // namespace platform::http::internal
