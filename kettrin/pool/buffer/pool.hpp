// The process-wide pool of Buffer, created when the library initialises.
#pragma once

#include "kettrin/buffer/buffer.hpp"
#include "kettrin/pool/pool.hpp"

namespace kettrin {

Pool<Buffer>& BufferPool();

}  // namespace kettrin
