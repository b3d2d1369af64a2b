// A blocking loopback client socket for tests, the same on every system: connect, send,
// receive with a bound on a broken server, and close (gracefully or with a reset); and a
// connected pair of them, for a test that plays both ends.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace platform::http::testing {

class LoopbackSocket {
 public:
  // Connects to 127.0.0.1:port (or [::1]:port); Ok() tells whether it did. Receives (and
  // sends) give up after recvTimeoutSeconds, a bound on a broken server rather than a
  // measurement.
  explicit LoopbackSocket(int port, bool v6 = false, int recvTimeoutSeconds = 30) {
    startNetworking();
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (!valid()) return;
    setRecvTimeout(recvTimeoutSeconds);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) Close();
  }
  ~LoopbackSocket() { Close(); }

  // Two sockets connected to each other; false when the system would not make them. A
  // local stream pair where the system has one, else a loopback TCP connection.
  static bool Pair(std::unique_ptr<LoopbackSocket>* a, std::unique_ptr<LoopbackSocket>* b,
                   int recvTimeoutSeconds = 30) {
#ifdef _WIN32
    startNetworking();
    SOCKET l = ::socket(AF_INET, SOCK_STREAM, 0);
    if (l == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(l, 1) == 0 &&
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      c = ::socket(AF_INET, SOCK_STREAM, 0);
      if (c != INVALID_SOCKET && ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        s = ::accept(l, nullptr, nullptr);
      }
    }
    ::closesocket(l);
    if (s == INVALID_SOCKET) {
      if (c != INVALID_SOCKET) ::closesocket(c);
      return false;
    }
    // Small writes go out at once, as they would on a local pair.
    const BOOL on = TRUE;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    a->reset(new LoopbackSocket(c, recvTimeoutSeconds));
    b->reset(new LoopbackSocket(s, recvTimeoutSeconds));
#else
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    a->reset(new LoopbackSocket(fds[0], recvTimeoutSeconds));
    b->reset(new LoopbackSocket(fds[1], recvTimeoutSeconds));
#endif
    return true;
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool Ok() const { return valid(); }
  // The system's handle, for a library that runs its own protocol over the socket.
  intptr_t Handle() const { return static_cast<intptr_t>(fd_); }

  // One send or receive call: the count, or <= 0 on failure or end.
  long Send(const void* p, size_t n) {
#ifdef _WIN32
    return ::send(fd_, static_cast<const char*>(p), static_cast<int>(n), 0);
#else
    return ::send(fd_, p, n, MSG_NOSIGNAL);
#endif
  }
  long Recv(void* p, size_t n) {
#ifdef _WIN32
    return ::recv(fd_, static_cast<char*>(p), static_cast<int>(n), 0);
#else
    return ::recv(fd_, p, n, 0);
#endif
  }

  bool SendAll(std::string_view s) {
    while (!s.empty()) {
      long n = Send(s.data(), s.size());
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes (or the receive bound passes).
  std::string RecvAll() {
    std::string out;
    char buf[16384];
    for (;;) {
      long n = Recv(buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // The next close resets the connection instead of ending it gracefully.
  void ResetOnClose() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  }
  void ShutdownWrite() {
#ifdef _WIN32
    ::shutdown(fd_, SD_SEND);
#else
    ::shutdown(fd_, SHUT_WR);
#endif
  }
  // Ends both directions while the socket stays open: the peer sees the end of the stream
  // and a receive here returns at once.
  void ShutdownBoth() {
#ifdef _WIN32
    ::shutdown(fd_, SD_BOTH);
#else
    ::shutdown(fd_, SHUT_RDWR);
#endif
  }
  void Close() {
    if (!valid()) return;
#ifdef _WIN32
    ::closesocket(fd_);
    fd_ = INVALID_SOCKET;
#else
    ::close(fd_);
    fd_ = -1;
#endif
  }

 private:
  static void startNetworking() {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA d;
      return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
#endif
  }
#ifdef _WIN32
  LoopbackSocket(SOCKET fd, int recvTimeoutSeconds) : fd_(fd) { setRecvTimeout(recvTimeoutSeconds); }
#else
  LoopbackSocket(int fd, int recvTimeoutSeconds) : fd_(fd) { setRecvTimeout(recvTimeoutSeconds); }
#endif
  // Sends get the same bound: a peer that stops reading, or a reset that the system fails to
  // report to a blocked send (Wine), must not hang a test.
  void setRecvTimeout(int seconds) {
#ifdef _WIN32
    DWORD tv = static_cast<DWORD>(seconds) * 1000;
#else
    timeval tv{seconds, 0};
#endif
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
  }

#ifdef _WIN32
  bool valid() const { return fd_ != INVALID_SOCKET; }
  SOCKET fd_ = INVALID_SOCKET;
#else
  bool valid() const { return fd_ >= 0; }
  int fd_ = -1;
#endif
};

}  // namespace platform::http::testing
