// Listening sockets on Linux.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "platform/http/internal/net.hpp"

namespace platform::http::internal {

int openSocket(int family, socketHandle* fd) {
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  *fd = s;
  return 0;
}

int bindAndListen(socketHandle fd, const void* addr, int addrLen, bool dualStack, const char** stage) {
  int s = static_cast<int>(fd);
  int one = 1, zero = 0;
  // SO_REUSEADDR only lets a restart bind past TIME_WAIT; unlike SO_REUSEPORT it never lets
  // two live listeners share a port, so "address already in use" is still reported.
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (static_cast<const sockaddr*>(addr)->sa_family == AF_INET6)
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &zero : &one, sizeof one);
  if (::bind(s, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(addrLen)) != 0) {
    *stage = "bind";
    return errno;
  }
  if (::listen(s, 4096) != 0) {
    *stage = "listen";
    return errno;
  }
  return 0;
}

int boundAddr(socketHandle fd, void* addr, int* addrLen) {
  socklen_t len = static_cast<socklen_t>(*addrLen);
  if (::getsockname(static_cast<int>(fd), static_cast<sockaddr*>(addr), &len) != 0) return errno;
  *addrLen = static_cast<int>(len);
  return 0;
}

void closeSocketHandle(socketHandle fd) { ::close(static_cast<int>(fd)); }

int duplicateSocket(socketHandle fd, socketHandle* dup) {
  int d = ::dup(static_cast<int>(fd));
  if (d < 0) return errno;
  *dup = d;
  return 0;
}

void shutdownAndClose(socketHandle fd) {
  // shutdown first: the server accepts on a duplicate descriptor, and only shutdown reaches
  // the socket behind both.
  ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  ::close(static_cast<int>(fd));
}

}  // namespace platform::http::internal
