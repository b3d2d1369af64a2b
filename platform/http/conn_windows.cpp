// Connections on Windows: plain TCP writes go through the completion port as gathered sends
// of a turn's worth at most; there is no SIGPIPE to keep away from the io threads.
#include <algorithm>
#include <vector>

#include <boost/asio/write.hpp>

#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/stack.hpp"

#include <windows.h>

namespace platform::http::internal {

void prepareIoThread() {}

void tuneAccepted(tcp::socket&) {}

AcceptFailure classifyAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::kOther;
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
      return AcceptFailure::kClientLeft;
    case WSAEMFILE:
    case ERROR_TOO_MANY_OPEN_FILES:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return AcceptFailure::kShortage;
    case WSAENOTSOCK:
    case WSAEBADF:
    case WSAEINVAL:
    case ERROR_INVALID_HANDLE:
      return AcceptFailure::kClosed;
    default:
      return AcceptFailure::kOther;
  }
}

bool currentThreadStack(char*& low, size_t& size) {
  ULONG_PTR lo = 0, hi = 0;
  GetCurrentThreadStackLimits(&lo, &hi);
  low = reinterpret_cast<char*>(lo);
  size = static_cast<size_t>(hi - lo);
  return hi > lo;
}

// A turn's worth a send at most: a send completes only once all of it is taken, and each is
// one wait under the stall limit, so that a client reading slowly but steadily finishes each
// well within it (as a file's TransmitFile calls do).
void ConnState::writePlain(std::span<const asio::const_buffer> bufs, error_code& ec) {
  std::vector<asio::const_buffer> part;
  size_t i = 0, off = 0;  // the next byte to send: bufs[i], off bytes in
  while (i < bufs.size()) {
    part.clear();
    for (size_t total = 0; i < bufs.size() && total < kTurnBytes;) {
      const size_t take = std::min(bufs[i].size() - off, kTurnBytes - total);
      part.emplace_back(static_cast<const char*>(bufs[i].data()) + off, take);
      total += take;
      off += take;
      if (off == bufs[i].size()) {
        i++;
        off = 0;
      }
    }
    WriteWait stalled(clock);
    onTask([&](asio::yield_context& y) { asio::async_write(sock, part, y[ec]); });
    if (ec) return;
  }
}

}  // namespace platform::http::internal
