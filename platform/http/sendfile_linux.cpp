// Large file bodies on plain TCP on Linux: sendfile behind a header held back with MSG_MORE.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/http/internal/request.hpp"
#include "platform/http/internal/task.hpp"

namespace platform::http::internal {

// Plain TCP: the header is held back (MSG_MORE) so that it leaves with the file's first bytes.
Error ConnResponseWriter::sendFileTcp(const std::string& first, int fd, int64_t offset, int64_t len) {
  int sfd = c_->sock.native_handle();
  size_t off = 0;
  while (off < first.size()) {
    ssize_t n = ::send(sfd, first.data() + off, first.size() - off, MSG_MORE | MSG_NOSIGNAL);
    const int err = n < 0 ? lastErrno() : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (Error e = waitWritable()) return e;
      continue;
    }
    if (n < 0) return fail(kettrin::ErrnoError("write tcp " + c_->remote, err));
    off += static_cast<size_t>(n);
    yieldPastTurn(c_, static_cast<size_t>(n));
  }
  off_t pos = static_cast<off_t>(offset);
  int64_t left = len;
  while (left > 0) {
    // No more per call than a turn's worth: one call can otherwise fill a socket buffer of
    // megabytes while the thread's other connections wait.
    ssize_t n = ::sendfile(sfd, fd, &pos, static_cast<size_t>(std::min<int64_t>(left, kFileTurnBytes)));
    const int err = n < 0 ? lastErrno() : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (Error e = waitWritable()) return e;
      continue;
    }
    if (n < 0) return fail(kettrin::ErrnoError("sendfile", err));
    if (n == 0) return fail(Error("unexpected EOF"));
    left -= n;
    yieldPastTurn(c_, static_cast<size_t>(n), kFileTurnBytes);
  }
  return Error();
}

}  // namespace platform::http::internal
