// Bytes from the system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform::os {

// Fills dst. On failure returns the reason ("getrandom: ..."); empty on success.
std::string FillRandom(std::span<uint8_t> dst);

}  // namespace platform::os
