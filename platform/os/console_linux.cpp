// The Linux side of platform/os/console.hpp.
#include <poll.h>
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
      // Descriptor 1 can be non-blocking without our asking: the flag belongs to the open
      // file, which a parent or an earlier program on the same terminal may have set. A
      // full pipe or terminal then is a wait, as on a blocking descriptor, not a lost line.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
      }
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
