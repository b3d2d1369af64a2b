#include "kettrin/pool/buffer/pool.hpp"

namespace kettrin {

namespace {
// A buffer that grew past this is dropped rather than kept idle, so one huge line does
// not pin its memory for the life of the process.
constexpr size_t kMaxIdleCap = 64 * 1024;
}  // namespace

Pool<Buffer>& BufferPool() {
  // Never destroyed: threads may still return buffers while the process exits.
  static Pool<Buffer>* pool = new Pool<Buffer>([] { return new Buffer(); },
                                               [](Buffer* b) { b->Reset(); },
                                               [](const Buffer* b) { return b->Cap() <= kMaxIdleCap; });
  return *pool;
}

namespace {
// Made at start-up, before any logging, rather than on first use.
[[maybe_unused]] const bool init = (BufferPool(), true);
}  // namespace

}  // namespace kettrin
