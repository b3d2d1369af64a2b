// Connections on Linux: plain TCP writes gathered into one sendmsg, a cap on what the kernel
// holds unsent for a connection, and io threads on which a reset peer cannot raise SIGPIPE.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/stack.hpp"

namespace platform::http::internal {

bool currentThreadStack(char*& low, size_t& size) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* addr = nullptr;
  bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
  pthread_attr_destroy(&attr);
  low = static_cast<char*>(addr);
  return ok;
}

// sendfile has no MSG_NOSIGNAL: on a socket the peer has reset it raises SIGPIPE, whose
// default action ends the process. Blocked on the io threads, the call fails with EPIPE
// instead and only that connection ends; the process's own disposition stays the user's.
void prepareIoThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Bytes written but not yet sent (the peer's window is shut) are capped: a client that asks
// for answers and never reads them would otherwise have the server copy megabytes into the
// kernel for each such connection, as the socket buffer grows to its largest. Bytes on their
// way do not count, so a fast distant reader keeps its full window.
void tuneAccepted(tcp::socket& sock) {
  int lowat = 1024 * 1024;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

AcceptFailure classifyAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::kOther;
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:  // a firewall rule refused the connection
    case EINTR:
      return AcceptFailure::kClientLeft;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kShortage;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
      return AcceptFailure::kClosed;
    default:
      return AcceptFailure::kOther;
  }
}

void ConnState::writePlain(std::span<const asio::const_buffer> bufs, error_code& ec) {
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
    ssize_t n = ::sendmsg(sock.native_handle(), &mh, MSG_NOSIGNAL);
    iov[last - 1].iov_len += over;
    if (n < 0) {
      const int err = lastErrno();
      if (err == EINTR) continue;
      if (err != EAGAIN) {
        ec = error_code(err, boost::system::system_category());
        break;
      }
      WriteWait stalled(clock);
      onTask([&](asio::yield_context& y) { sock.async_wait(tcp::socket::wait_write, y[ec]); });
      if (ec) break;
      continue;
    }
    size_t k = static_cast<size_t>(n);
    yieldPastTurn(this, k);
    while (first < cnt && k >= iov[first].iov_len) k -= iov[first++].iov_len;
    if (first < cnt) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + k;
      iov[first].iov_len -= k;
    }
  }
}

}  // namespace platform::http::internal
