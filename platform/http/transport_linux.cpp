// Plain TCP on Linux: writes gathered into one sendmsg, and large file bodies by sendfile
// behind a header held back with MSG_MORE.
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/http/internal/transport.hpp"

namespace platform::http::internal {

using boost::asio::ip::tcp;

void Transport::writePlain(std::span<const asio::const_buffer> bufs, error_code& ec) {
  std::array<iovec, 8> small;
  std::vector<iovec> big;
  if (bufs.size() > small.size()) big.resize(bufs.size());
  iovec* iov = big.empty() ? small.data() : big.data();
  size_t cnt = 0;
  for (auto& b : bufs)
    if (b.size() > 0) iov[cnt++] = {const_cast<void*>(b.data()), b.size()};
  size_t first = 0;
  while (first < cnt) {
    // At most a turn's worth a call, as for sendfile: a large buffer would otherwise fill
    // the whole socket buffer in one go.
    size_t last = first, total = 0;
    while (last < cnt && last - first < IOV_MAX && total < kTurnBytes) total += iov[last++].iov_len;
    const size_t over = total > kTurnBytes ? total - kTurnBytes : 0;
    iov[last - 1].iov_len -= over;
    msghdr mh{};
    mh.msg_iov = &iov[first];
    mh.msg_iovlen = last - first;
    ssize_t n = ::sendmsg(sock_.native_handle(), &mh, MSG_NOSIGNAL);
    iov[last - 1].iov_len += over;
    if (n < 0) {
      const int err = lastErrno();
      if (err == EINTR) continue;
      if (err != EAGAIN) {
        ec = error_code(err, boost::system::system_category());
        break;
      }
      waitWritable(ec);
      if (ec) break;
      continue;
    }
    size_t k = static_cast<size_t>(n);
    yieldPastTurn(owner_, k);
    while (first < cnt && k >= iov[first].iov_len) k -= iov[first++].iov_len;
    if (first < cnt) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + k;
      iov[first].iov_len -= k;
    }
  }
}

void Transport::blockUntilReady(tcp::socket::wait_type what, error_code& ec) {
  pollfd p{sock_.native_handle(), static_cast<short>(what == tcp::socket::wait_read ? POLLIN : POLLOUT), 0};
  // Ready, or hung up or failed, which the next call on the socket then reports.
  while (::poll(&p, 1, -1) < 0) {
    const int err = lastErrno();
    if (err != EINTR) {
      ec = error_code(err, boost::system::system_category());
      return;
    }
  }
}

// Plain TCP: the header is held back (MSG_MORE) so that it leaves with the file's first bytes.
Error Transport::sendFilePlain(std::string_view first, int fd, int64_t offset, int64_t len) {
  int sfd = sock_.native_handle();
  size_t off = 0;
  while (off < first.size()) {
    ssize_t n = ::send(sfd, first.data() + off, first.size() - off, MSG_MORE | MSG_NOSIGNAL);
    const int err = n < 0 ? lastErrno() : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (Error e = waitWritable()) return e;
      continue;
    }
    if (n < 0) return kettrin::ErrnoError("write tcp " + peer_, err);
    off += static_cast<size_t>(n);
    yieldPastTurn(owner_, static_cast<size_t>(n));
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
    if (n < 0) return kettrin::ErrnoError("sendfile", err);
    if (n == 0) return Error("unexpected EOF");
    left -= n;
    yieldPastTurn(owner_, static_cast<size_t>(n), kFileTurnBytes);
  }
  return Error();
}

}  // namespace platform::http::internal
