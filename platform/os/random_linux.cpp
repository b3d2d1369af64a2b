/*
 * Fills a buffer from getrandom in a loop, since one call may return fewer bytes than asked.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/os/error.hpp"
#include "platform/os/random.hpp"

namespace platform::os {

std::string FillRandom(std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    ssize_t n = getrandom(dst.data() + done, dst.size() - done, 0);
    if (n < 0) {
      // A signal arrived before any byte did; done is unchanged, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      return "getrandom: " + ErrorText(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace platform::os
