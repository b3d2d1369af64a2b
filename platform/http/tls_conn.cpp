#include "platform/http/internal/tls_conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace platform::http::internal {

namespace {

// A socket BIO of our own: OpenSSL's writes with write(2), which raises SIGPIPE on a socket
// the peer has reset.
#ifdef _WIN32
using nativeSocket = SOCKET;
constexpr int kNoSignal = 0;
int lastError() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK; }
bool interrupted(int e) { return e == WSAEINTR; }
#else
using nativeSocket = int;
constexpr int kNoSignal = MSG_NOSIGNAL;
int lastError() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool interrupted(int e) { return e == EINTR; }
#endif

thread_local int t_lastError = 0;  // the failed call's error, for a failure OpenSSL calls a syscall error

nativeSocket bioSocket(BIO* b) { return static_cast<nativeSocket>(*static_cast<const std::intptr_t*>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* p, int n) {
  BIO_clear_retry_flags(b);
  if (*static_cast<const std::intptr_t*>(BIO_get_data(b)) == -1) {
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
  if (*static_cast<const std::intptr_t*>(BIO_get_data(b)) == -1) {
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

}  // namespace

std::unique_ptr<TlsConn> TlsConn::New(SSL_CTX* ctx, const std::intptr_t* fd, boost::system::error_code& ec) {
  SSL* ssl = SSL_new(ctx);
  BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
  if (!bio) {
    ec = sslError(ERR_get_error());
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, const_cast<std::intptr_t*>(fd));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return std::unique_ptr<TlsConn>(new TlsConn(ssl));
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

TlsConn::Step TlsConn::result(int ret, size_t n) {
  Step s;
  if (ret == 1) {
    s.n = n;
    return s;
  }
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      s.want = Want::read;
      break;
    case SSL_ERROR_WANT_WRITE:
      s.want = Want::write;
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
  return result(SSL_do_handshake(ssl_), 0);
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

bool TlsConn::Pending() const { return SSL_has_pending(ssl_) == 1; }

}  // namespace platform::http::internal
