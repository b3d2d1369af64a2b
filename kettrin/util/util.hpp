// Ids for connections and requests, and the small helpers they are built from.
// The process bytes and random bytes are fixed once when the library initialises and are
// read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "kettrin/error.hpp"

namespace kettrin {

// A unique id, never negative: bits 32-62 from a CRC-32 of the process, the time and the
// process's random bytes; the low 32 bits count the calls since start (from 1, mod 2^32).
int64_t RandId();

// A cryptographically random integer in [0, max). A bound of 0 or less, or a failing
// random source, gives 0 and an error.
std::pair<int64_t, Error> RandStrict(int64_t max);

// The value as 8 bytes, most significant first.
std::array<uint8_t, 8> Int64ToBytes(int64_t v);

// The CRC-32 of IEEE 802.3, as gzip uses it.
uint32_t CRC32(std::span<const uint8_t> data);

// Adds 1 to the process-wide id counter atomically and returns the new value.
int64_t inc();

// Nanoseconds since 1970-01-01 00:00:00 UTC.
int64_t UnixNano();

// The state fixed at start-up, for tests and for the id functions.
const std::array<uint8_t, 8>& ProcessBytes();
const std::array<uint8_t, 8>& RandomBytes();

// Fills dst from the operating system's cryptographic random source.
Error FillRandom(std::span<uint8_t> dst);

}  // namespace kettrin
