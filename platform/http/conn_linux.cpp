// Connections on Linux: a cap on what the kernel holds unsent for a connection, io threads
// on which a reset peer cannot raise SIGPIPE, and what a failed accept means.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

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

}  // namespace platform::http::internal
