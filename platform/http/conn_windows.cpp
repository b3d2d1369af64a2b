// Connections on Windows: there is no SIGPIPE to keep away from the io threads, and a failed
// accept names its cause in Windows' own ways (and Wine's).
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

}  // namespace platform::http::internal
