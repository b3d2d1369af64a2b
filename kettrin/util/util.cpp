/*
 * Builds 63-bit ids and supplies the random, byte-order, checksum and clock helpers behind them.
 * Static initialisation captures the process id and one random number as bytes. Each id then
 * hashes those with the current time for its upper half and takes a shared counter for its lower
 * half. A failing random source is reported to callers as an error, but at start-up zero bytes are
 * used instead.
 */
#include "kettrin/util/util.hpp"

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/os/process.hpp"
#include "platform/os/random.hpp"

namespace kettrin {

namespace {

std::atomic<int64_t> idCounter{0};

struct ProcessState {
  std::array<uint8_t, 8> processBytes;
  std::array<uint8_t, 8> randomBytes;
  ProcessState() {
    // Going through uint32_t keeps the upper four bytes zero, with no sign extension.
    processBytes = Int64ToBytes(static_cast<int64_t>(static_cast<uint32_t>(platform::os::ProcessId())));
    // A failing random source leaves 0: ids are still made, only less unpredictable.
    auto [r, err] = RandStrict(INT64_MAX);
    randomBytes = Int64ToBytes(err ? 0 : r);
  }
};

const ProcessState& state() {
  static const ProcessState s;
  return s;
}

// Fixed at start-up, not at the first id.
[[maybe_unused]] const bool init = (state(), true);

}  // namespace

Error FillRandom(std::span<uint8_t> dst) {
  std::string why = platform::os::FillRandom(dst);
  return why.empty() ? Error() : Error(std::move(why));
}

std::pair<int64_t, Error> RandStrict(int64_t max) {
  if (max <= 0) return {0, Error("RandStrict: max must be greater than 0")};
  uint64_t bound = static_cast<uint64_t>(max);
  // Rejection sampling over the smallest power-of-two range that covers the bound keeps
  // every value in [0, max) equally likely.
  uint64_t mask = bound - 1;
  // Copies the top set bit into all lower ones. For max 10, bound - 1 is 9 (binary 1001) and the
  // mask becomes 15, so draws of 10 to 15 are retried.
  for (int s = 1; s < 64; s <<= 1) mask |= mask >> s;
  for (;;) {
    uint64_t v = 0;
    Error err = FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    if (err) return {0, err};
    v &= mask;
    if (v < bound) return {static_cast<int64_t>(v), Error()};
  }
}

std::array<uint8_t, 8> Int64ToBytes(int64_t v) {
  std::array<uint8_t, 8> b;
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(u & 0xFF);
    u >>= 8;
  }
  return b;
}

uint32_t CRC32(std::span<const uint8_t> data) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length; feed larger inputs in pieces.
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    c = crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

// Relaxed order is enough: the atomic add alone keeps results distinct, and no other data is
// published through the counter.
int64_t inc() { return idCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

int64_t UnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::array<uint8_t, 8>& ProcessBytes() { return state().processBytes; }
const std::array<uint8_t, 8>& RandomBytes() { return state().randomBytes; }

int64_t RandId() {
  uint8_t b[24];
  std::memcpy(b, ProcessBytes().data(), 8);
  auto t = Int64ToBytes(UnixNano());
  std::memcpy(b + 8, t.data(), 8);
  std::memcpy(b + 16, RandomBytes().data(), 8);
  uint64_t c = CRC32(std::span<const uint8_t>(b, 24));
  uint64_t n = static_cast<uint64_t>(inc());
  // Dropping the checksum's top bit keeps the sign bit clear: checksum 0x80000001 with count 5
  // gives 0x0000000100000005.
  return static_cast<int64_t>(((c & 0x7FFFFFFFu) << 32) | (n & 0xFFFFFFFFu));
}

}  // namespace kettrin
