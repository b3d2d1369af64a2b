#include <cstring>

#include "platform/os/error.hpp"

namespace platform::os {

std::string ErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  return strerror_r(err, buf, sizeof buf);
}

int ErrnoFromSystem(unsigned long code) { return static_cast<int>(code); }

std::string SystemErrorText(unsigned long code) { return ErrorText(static_cast<int>(code)); }

}  // namespace platform::os
