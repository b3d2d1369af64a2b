// The server side of one TLS connection over a non-blocking socket, driven one step at a
// time: each call does what it can without blocking and says what it waits for, so that
// the caller waits in its own way (a task suspends, a plain callback waits stack-free).
//
// Memory follows the traffic: the TLS library's connection is made only once the client's
// whole ClientHello has come (until then a client holds no more than the bytes it has sent,
// kept here), its record buffers are released whenever they are empty and the key
// exchange's keys once the handshake is done, so an idle connection holds its session
// state alone. Writes never raise SIGPIPE: a peer that has
// gone is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace platform::http::internal {

// The bytes the ClientHello begun in p[0, n) still lacks (0 once it is whole), or -1 when
// they cannot begin one or would make it larger than kMaxHelloBytes. scan keeps what was
// found in the records already whole, for the next call on the same bytes and more: a
// hello cut into many small records is read once, not once per byte that comes.
inline constexpr size_t kMaxHelloBytes = (16 << 10) + 5;
struct HelloScan {
  size_t pos = 0;   // where the first record not yet whole begins
  size_t got = 0;   // handshake bytes in the records before it
  size_t want = 0;  // the ClientHello with its 4-byte head, once that is known
  unsigned char head[4] = {};
};
long helloBytesMissing(const unsigned char* p, size_t n, HelloScan& scan);

class TlsConn {
 public:
  enum class Want { kNothing, kRead, kWrite };
  struct Step {
    size_t n = 0;                  // bytes read or written
    Want want = Want::kNothing;     // call again once the socket is ready for this
    boost::system::error_code ec;  // eof at a clean close, stream_truncated at a bare one
  };
  // *fd (the socket's handle) is read at every socket call, so that the owner can set it
  // to -1 when it closes the socket: a handle reused by another connection is never
  // touched. Null with ec set when the connection cannot be made.
  static std::unique_ptr<TlsConn> New(SSL_CTX* ctx, const std::intptr_t* fd, boost::system::error_code& ec);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // First gathers the ClientHello, refusing bytes that cannot begin one and one larger than
  // a record (16 KiB), then runs the TLS library's handshake on it.
  Step Handshake();
  // Up to n bytes.
  Step Read(char* p, size_t n);
  // Some of the n bytes; after a wait, call again with the bytes not yet written.
  Step Write(const char* p, size_t n);
  // Bytes received and not yet handed out: a reader must not wait on the socket for more
  // while there are any.
  bool Pending() const;
  // Bytes read from the socket by someone else (the idle wait), which the TLS library reads
  // before any more of the socket. Only once the handshake is done, and while nothing is
  // Pending (what was given before is all read).
  void Give(const char* p, size_t n);

  struct FeedAccess;

 private:
  friend struct FeedAccess;
  // What the socket layer under the TLS library reads from: the bytes read ahead of it (the
  // ClientHello gathered here, or what the idle wait read) first, then the socket.
  struct Feed {
    const std::intptr_t* fd;
    std::string ahead;
    size_t taken = 0;
  };

  TlsConn(SSL_CTX* ctx, const std::intptr_t* fd) : ctx_(ctx), feed_{fd, {}, 0} {}
  Step gatherHello();
  Step result(int ret, size_t n);
  SSL_CTX* ctx_;
  Feed feed_;
  HelloScan scan_;
  SSL* ssl_ = nullptr;  // made once the ClientHello is whole
  bool keysDropped_ = false;  // the key exchange's keys, once the handshake is done
};


}  // namespace platform::http::internal
