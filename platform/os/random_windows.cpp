/*
 * Fills a buffer from the system's preferred generator, piece by piece, and reports a failing
 * status in hex.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "platform/os/random.hpp"

namespace platform::os {

std::string FillRandom(std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    // The length parameter is a 32-bit ULONG, so pieces stop at 1 GiB: a 2.5 GiB span takes three
    // calls.
    ULONG n = static_cast<ULONG>(std::min<size_t>(dst.size() - done, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, dst.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
      return std::string("BCryptGenRandom: status ") + code;
    }
    done += n;
  }
  return {};
}

}  // namespace platform::os
