// Listening sockets on Windows. SO_EXCLUSIVEADDRUSE, not SO_REUSEADDR: on Windows the
// latter lets a second program bind a port that is being listened on, and the program must
// report a port in use.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <mutex>

#include "platform/http/internal/net.hpp"
#include "platform/os/error.hpp"

namespace platform::http::internal {

namespace {

// Winsock reports errors through WSAGetLastError, not errno. They are mapped to errno values
// because Listen compares the result with EAFNOSUPPORT and turns it into text; a negative mapping
// becomes EIO.
int lastError() {
  int e = os::ErrnoFromSystem(static_cast<unsigned long>(WSAGetLastError()));
  return e < 0 ? EIO : e;
}

// Winsock calls fail until WSAStartup has run, so openSocket comes here first. call_once keeps it
// to a single run even when several threads open sockets.
void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

int openSocket(int family, socketHandle* fd) {
  startup();
  // Without the no-inherit flag a child process could hold the socket, and with it the port, after
  // this process closes it.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return lastError();
  *fd = static_cast<socketHandle>(s);
  return 0;
}

int bindAndListen(socketHandle fd, const void* addr, int addrLen, bool dualStack, const char** stage) {
  SOCKET s = static_cast<SOCKET>(fd);
  DWORD one = 1, zero = 0;
  // This option and IPV6_V6ONLY must be set before bind. Windows turns IPV6_V6ONLY on by default,
  // so dual stack needs the explicit zero.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (static_cast<const sockaddr*>(addr)->sa_family == AF_INET6)
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(dualStack ? &zero : &one), sizeof one);
  if (bind(s, static_cast<const sockaddr*>(addr), addrLen) != 0) {
    *stage = "bind";
    return lastError();
  }
  if (listen(s, SOMAXCONN) != 0) {
    *stage = "listen";
    return lastError();
  }
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  return 0;
}

int boundAddr(socketHandle fd, void* addr, int* addrLen) {
  if (getsockname(static_cast<SOCKET>(fd), static_cast<sockaddr*>(addr), addrLen) != 0) return lastError();
  return 0;
}

void closeSocketHandle(socketHandle fd) { closesocket(static_cast<SOCKET>(fd)); }

int duplicateSocket(socketHandle fd, socketHandle* dup) {
  WSAPROTOCOL_INFOW info;
  // Windows has no dup for sockets: the socket is described for this same process, and WSASocketW
  // opens a second descriptor from that description. Both refer to one underlying socket, and each
  // needs its own close.
  if (WSADuplicateSocketW(static_cast<SOCKET>(fd), GetCurrentProcessId(), &info) != 0) return lastError();
  SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return lastError();
  *dup = static_cast<socketHandle>(s);
  return 0;
}

void shutdownAndClose(socketHandle fd) {
  shutdown(static_cast<SOCKET>(fd), SD_BOTH);
  closesocket(static_cast<SOCKET>(fd));
}

}  // namespace platform::http::internal
