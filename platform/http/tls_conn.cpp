#include "platform/http/internal/tls_conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace platform::http::internal {

namespace {

// A socket BIO of our own: OpenSSL's writes with write(2), which raises SIGPIPE on a socket
// the peer has reset.
#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr int kNoSignal = 0;
int lastError() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK; }
bool interrupted(int e) { return e == WSAEINTR; }
#else
using NativeSocket = int;
constexpr int kNoSignal = MSG_NOSIGNAL;
int lastError() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool interrupted(int e) { return e == EINTR; }
#endif

thread_local int t_lastError = 0;  // the failed call's error, for a failure OpenSSL calls a syscall error

}  // namespace

// The socket layer's view of a connection's feed.
struct TlsConn::FeedAccess {
  static Feed& of(BIO* b) { return *static_cast<Feed*>(BIO_get_data(b)); }
};

namespace {

using Access = TlsConn::FeedAccess;

NativeSocket bioSocket(BIO* b) { return static_cast<NativeSocket>(*Access::of(b).fd); }

int bioWrite(BIO* b, const char* p, int n) {
  BIO_clear_retry_flags(b);
  if (*Access::of(b).fd == -1) {
    t_lastError = EBADF;
    return -1;
  }
  for (;;) {
    auto k = ::send(bioSocket(b), p, n, kNoSignal);
    if (k >= 0) return static_cast<int>(k);
    int e = lastError();
    if (interrupted(e)) continue;
    if (wouldBlock(e)) BIO_set_retry_write(b);
    t_lastError = e;
    return -1;
  }
}

int bioRead(BIO* b, char* p, int n) {
  BIO_clear_retry_flags(b);
  auto& feed = Access::of(b);
  if (feed.taken < feed.ahead.size()) {
    size_t k = std::min(static_cast<size_t>(n), feed.ahead.size() - feed.taken);
    std::memcpy(p, feed.ahead.data() + feed.taken, k);
    feed.taken += k;
    if (feed.taken == feed.ahead.size()) {
      std::string().swap(feed.ahead);
      feed.taken = 0;
    }
    return static_cast<int>(k);
  }
  if (*feed.fd == -1) {
    t_lastError = EBADF;
    return -1;
  }
  for (;;) {
    auto k = ::recv(bioSocket(b), p, n, 0);
    if (k >= 0) return static_cast<int>(k);
    int e = lastError();
    if (interrupted(e)) continue;
    if (wouldBlock(e)) BIO_set_retry_read(b);
    t_lastError = e;
    return -1;
  }
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarn socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    return bm;
  }();
  return m;
}

boost::system::error_code sslError(unsigned long e) {
  return boost::system::error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
}

// Boost's error_category has a non-virtual destructor by design (categories are static and
// never deleted); its own categories silence the warning the same way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class HelloCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls hello"; }
  std::string message(int) const override { return "first record is not a ClientHello of at most 16 KiB"; }
};
#pragma GCC diagnostic pop

boost::system::error_code notAHello() {
  static const HelloCategory category;
  return boost::system::error_code(1, category);
}

// The key exchange's two keys, our ephemeral one and the client's share, serve the handshake
// alone, yet the TLS library keeps both until the connection is freed: with a NIST curve
// about 3 KiB of an idle connection, each key with its own copy of the curve. Emptied once
// the handshake is done; the library frees the empty shells with the connection. Our
// ephemeral private key is then gone from memory as soon as it has served, which is what
// forward secrecy asks of it anyway.
void dropKeyExchange(SSL* ssl) {
  EVP_PKEY* keys[2] = {nullptr, nullptr};
  SSL_get_tmp_key(ssl, &keys[0]);       // each a reference of our own, or null (TLS 1.2
  SSL_get_peer_tmp_key(ssl, &keys[1]);  // freed both already)
  for (EVP_PKEY* k : keys) {
    if (!k) continue;
    // Setting a key's type frees what it holds. A type the library knows only through a
    // provider cannot be set again: the key is left untyped and empty, which frees the same.
    EVP_PKEY_set_type(k, EVP_PKEY_base_id(k));
    EVP_PKEY_free(k);
  }
  ERR_clear_error();
}

}  // namespace

long helloBytesMissing(const unsigned char* p, size_t n, HelloScan& scan) {
  constexpr size_t kRecordMax = 16 << 10;  // a plaintext record's payload at most
  constexpr unsigned char kHandshake = 22, kClientHello = 1;
  for (;;) {
    const size_t pos = scan.pos;
    if (pos + 5 > kMaxHelloBytes) return -1;
    if (n < pos + 5) {
      if (n > pos && p[pos] != kHandshake) return -1;
      if (n > pos + 1 && p[pos + 1] != 3) return -1;
      return static_cast<long>(pos + 5 - n);
    }
    const unsigned char* h = p + pos;
    const size_t len = (static_cast<size_t>(h[3]) << 8) | h[4];
    if (h[0] != kHandshake || h[1] != 3 || len == 0 || len > kRecordMax || pos + 5 + len > kMaxHelloBytes) return -1;
    if (n - pos - 5 < len) return static_cast<long>(len - (n - pos - 5));
    for (size_t i = 0; i < len && scan.got + i < sizeof scan.head; ++i) scan.head[scan.got + i] = h[5 + i];
    scan.got += len;
    if (scan.want == 0 && scan.got >= sizeof scan.head) {
      if (scan.head[0] != kClientHello) return -1;
      scan.want = sizeof scan.head + ((static_cast<size_t>(scan.head[1]) << 16) |
                                      (static_cast<size_t>(scan.head[2]) << 8) | scan.head[3]);
      if (scan.want > kRecordMax) return -1;
    }
    if (scan.want != 0 && scan.got >= scan.want) return 0;
    scan.pos = pos + 5 + len;
  }
}

std::unique_ptr<TlsConn> TlsConn::New(SSL_CTX* ctx, const std::intptr_t* fd, boost::system::error_code&) {
  return std::unique_ptr<TlsConn>(new TlsConn(ctx, fd));
}

TlsConn::~TlsConn() {
  if (ssl_) SSL_free(ssl_);
}

// Reads no more than the ClientHello still lacks, so that every byte after it is left to
// the TLS library, and holds no more than has come.
TlsConn::Step TlsConn::gatherHello() {
  Step s;
  std::string& hello = feed_.ahead;
  for (;;) {
    long missing = helloBytesMissing(reinterpret_cast<const unsigned char*>(hello.data()), hello.size(), scan_);
    if (missing < 0) {
      s.ec = notAHello();
      return s;
    }
    if (missing == 0) return s;
    if (*feed_.fd == -1) {
      s.ec = boost::asio::error::bad_descriptor;
      return s;
    }
    char chunk[2048];
    auto k = ::recv(static_cast<NativeSocket>(*feed_.fd), chunk,
                    static_cast<int>(std::min<size_t>(static_cast<size_t>(missing), sizeof chunk)), 0);
    if (k > 0) {
      // Grown as bytes come, never past the most a ClientHello may take.
      const size_t need = hello.size() + static_cast<size_t>(k);
      if (need > hello.capacity()) hello.reserve(std::min(std::max(2 * hello.capacity(), need), kMaxHelloBytes));
      hello.append(chunk, static_cast<size_t>(k));
      continue;
    }
    if (k == 0) {
      s.ec = boost::asio::error::eof;  // gone before saying anything TLS could answer
      return s;
    }
    int e = lastError();
    if (interrupted(e)) continue;
    if (wouldBlock(e)) {
      s.want = Want::kRead;
    } else {
      s.ec = boost::system::error_code(e, boost::system::system_category());
    }
    return s;
  }
}

TlsConn::Step TlsConn::result(int ret, size_t n) {
  Step s;
  if (ret == 1) {
    s.n = n;
    return s;
  }
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      s.want = Want::kRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      s.want = Want::kWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      s.ec = boost::asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      s.ec = t_lastError ? boost::system::error_code(t_lastError, boost::system::system_category())
                         : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
      break;
    default: {
      unsigned long e = ERR_peek_last_error();
      s.ec = ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                 ? boost::system::error_code(boost::asio::ssl::error::stream_truncated)
                 : sslError(e);
      break;
    }
  }
  ERR_clear_error();
  return s;
}

TlsConn::Step TlsConn::Handshake() {
  t_lastError = 0;
  if (!ssl_) {
    Step s = gatherHello();
    if (s.want != Want::kNothing || s.ec) return s;
    SSL* ssl = SSL_new(ctx_);
    BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
      s.ec = sslError(ERR_get_error());
      ERR_clear_error();
      SSL_free(ssl);
      return s;
    }
    BIO_set_data(bio, &feed_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    ssl_ = ssl;
  }
  Step s = result(SSL_do_handshake(ssl_), 0);
  if (s.want == Want::kNothing && !s.ec && !keysDropped_) {
    dropKeyExchange(ssl_);
    keysDropped_ = true;
  }
  return s;
}

TlsConn::Step TlsConn::Read(char* p, size_t n) {
  size_t got = 0;
  t_lastError = 0;
  int r = SSL_read_ex(ssl_, p, n, &got);
  return result(r, got);
}

TlsConn::Step TlsConn::Write(const char* p, size_t n) {
  size_t put = 0;
  t_lastError = 0;
  int r = SSL_write_ex(ssl_, p, n, &put);
  return result(r, put);
}

bool TlsConn::Pending() const {
  return feed_.taken < feed_.ahead.size() || (ssl_ && SSL_has_pending(ssl_) == 1);
}

void TlsConn::Give(const char* p, size_t n) {
  feed_.ahead.assign(p, n);
  feed_.taken = 0;
}

}  // namespace platform::http::internal
