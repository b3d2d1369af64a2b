// Connections on Windows: plain TCP writes go through the completion port as one gathered
// send; there is no SIGPIPE to keep away from the io threads.
#include <vector>

#include <boost/asio/write.hpp>

#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/stack.hpp"

#include <windows.h>

namespace platform::http::internal {

void prepareIoThread() {}

void tuneAccepted(tcp::socket&) {}

acceptFailure classifyAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return acceptFailure::other;
  switch (ec.value()) {
    // A client that reset or gave up before its accept completed. Windows names it in more
    // ways than one, and Wine in yet another (an unexpected network error).
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_SEM_TIMEOUT:
    case WSAETIMEDOUT:
    case WSAEINTR:
      return acceptFailure::clientLeft;
    case WSAEMFILE:
    case ERROR_TOO_MANY_OPEN_FILES:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return acceptFailure::shortage;
    case WSAENOTSOCK:
    case WSAEBADF:
    case WSAEINVAL:
    case ERROR_INVALID_HANDLE:
      return acceptFailure::closed;
    default:
      return acceptFailure::other;
  }
}

bool currentThreadStack(char*& low, size_t& size) {
  ULONG_PTR lo = 0, hi = 0;
  GetCurrentThreadStackLimits(&lo, &hi);
  low = reinterpret_cast<char*>(lo);
  size = static_cast<size_t>(hi - lo);
  return hi > lo;
}

void ConnState::writePlain(std::span<const asio::const_buffer> bufs, error_code& ec) {
  std::vector<asio::const_buffer> v(bufs.begin(), bufs.end());
  writeWait stalled(*this);
  onTask([&](asio::yield_context& y) { asio::async_write(sock, v, y[ec]); });
}

}  // namespace platform::http::internal
