// Connections on Linux: plain TCP writes gathered into one sendmsg, and io threads on which
// a reset peer cannot raise SIGPIPE.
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
    msghdr mh{};
    mh.msg_iov = &iov[first];
    mh.msg_iovlen = std::min<size_t>(cnt - first, IOV_MAX);
    ssize_t n = ::sendmsg(sock.native_handle(), &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        ec = error_code(errno, boost::system::system_category());
        break;
      }
      onTask([&](asio::yield_context& y) { sock.async_wait(tcp::socket::wait_write, y[ec]); });
      if (ec) break;
      continue;
    }
    size_t k = static_cast<size_t>(n);
    while (first < cnt && k >= iov[first].iov_len) k -= iov[first++].iov_len;
    if (first < cnt) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + k;
      iov[first].iov_len -= k;
    }
  }
}

}  // namespace platform::http::internal
