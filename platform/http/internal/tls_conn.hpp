// The server side of one TLS connection over a non-blocking socket, driven one step at a
// time: each call does what it can without blocking and says what it waits for, so that
// the caller waits in its own way (a task suspends, a plain callback waits stack-free).
//
// Memory follows the traffic: the connection is made only once the socket is readable (a
// client that sends nothing costs no TLS state), and the record buffers are released
// whenever they are empty, so an idle connection holds its session state alone. Writes
// never raise SIGPIPE: a peer that has gone is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace platform::http::internal {

class TlsConn {
 public:
  enum class Want { nothing, read, write };
  struct Step {
    size_t n = 0;                  // bytes read or written
    Want want = Want::nothing;     // call again once the socket is ready for this
    boost::system::error_code ec;  // eof at a clean close, stream_truncated at a bare one
  };
  // *fd (the socket's handle) is read at every socket call, so that the owner can set it
  // to -1 when it closes the socket: a handle reused by another connection is never
  // touched. Null with ec set when OpenSSL cannot make the connection.
  static std::unique_ptr<TlsConn> New(SSL_CTX* ctx, const std::intptr_t* fd, boost::system::error_code& ec);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Step Handshake();
  // Up to n bytes.
  Step Read(char* p, size_t n);
  // Some of the n bytes; after a wait, call again with the bytes not yet written.
  Step Write(const char* p, size_t n);
  // Bytes received and not yet handed out: a reader must not wait on the socket for more
  // while there are any.
  bool Pending() const;

 private:
  explicit TlsConn(SSL* ssl) : ssl_(ssl) {}
  Step result(int ret, size_t n);
  SSL* ssl_;
};

}  // namespace platform::http::internal
