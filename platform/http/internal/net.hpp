// Internal pieces shared by the server, the listeners and the TLS layer. No Asio here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "platform/http/http.hpp"

namespace platform::http::internal {

// The system's handle of a socket (a descriptor, or a SOCKET on Windows).
using socketHandle = std::intptr_t;

// A bound, listening TCP socket. The server accepts on a duplicate of Fd(); Close shuts the
// socket down, which wakes and fails any accept waiting on the duplicate.
class TcpListener : public Listener {
 public:
  TcpListener(socketHandle fd, int family, std::string addr) : fd_(fd), family_(family), addr_(std::move(addr)) {}
  ~TcpListener() override;
  Error Close() override;
  std::string Addr() const override { return addr_; }
  socketHandle Fd() const { return fd_; }
  int Family() const { return family_; }

 private:
  socketHandle fd_;
  int family_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

class TlsListener : public Listener {
 public:
  TlsListener(std::shared_ptr<Listener> inner, std::shared_ptr<TLSConfig> config)
      : inner_(std::move(inner)), config_(std::move(config)) {}
  Error Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  const std::shared_ptr<Listener>& Inner() const { return inner_; }
  const std::shared_ptr<TLSConfig>& Config() const { return config_; }

 private:
  std::shared_ptr<Listener> inner_;
  std::shared_ptr<TLSConfig> config_;
};

// A server-side SSL_CTX for the configuration (TLS 1.2 and 1.3, ALPN from NextProtos).
std::pair<SSL_CTX*, Error> NewServerContext(const TLSConfig& config);

// "ip:port" of a socket address ("[v6]:port" for IPv6).
std::string FormatAddr(const void* sockaddr);

// The socket calls behind listening, one file per system. Each returns 0 or an errno value.
int openSocket(int family, socketHandle* fd);
// Sets the listening options, binds and listens; *stage names the call that failed.
int bindAndListen(socketHandle fd, const void* addr, int addrLen, bool dualStack, const char** stage);
int boundAddr(socketHandle fd, void* addr, int* addrLen);
void closeSocketHandle(socketHandle fd);
// A second handle of the same socket, for the server to accept on.
int duplicateSocket(socketHandle fd, socketHandle* dup);
// Wakes an accept waiting on a duplicate and closes the socket.
void shutdownAndClose(socketHandle fd);

}  // namespace platform::http::internal
