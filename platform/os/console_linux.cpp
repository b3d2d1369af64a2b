// The Linux side of platform/os/console.hpp.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/console.hpp"

namespace platform::os {

void WriteStdout(const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(STDOUT_FILENO, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

bool StdoutIsStream() {
  static const bool stream = [] {
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  }();
  return stream;
}

}  // namespace platform::os
