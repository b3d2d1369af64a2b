#include "platform/http/tls_testing.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

namespace platform::http::testing {

namespace {

std::string bioText(BIO* b) {
  char* p = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  const long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string lastError() {
  const unsigned long e = ERR_get_error();
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return e ? text : "no error queued";
}

int protoVersion(int v) { return v == 12 ? TLS1_2_VERSION : v == 13 ? TLS1_3_VERSION : 0; }

}  // namespace

KeyPair SelfSignedPair(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::RSA2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("prime256v1");
  X509* x = X509_new();
  BIO* certOut = BIO_new(BIO_s_mem());
  BIO* keyOut = BIO_new(BIO_s_mem());
  bool ok = key && x && certOut && keyOut;
  if (ok) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 2L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    // The signature covers the fields set above, so signing comes after them, and an issuer equal
    // to the subject makes the certificate self-signed. X509_sign returns the signature's size,
    // hence the test against 0 rather than 1.
    ok = X509_set_pubkey(x, key) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1 && X509_sign(x, key, EVP_sha256()) > 0 &&
         PEM_write_bio_X509(certOut, x) == 1 &&
         PEM_write_bio_PrivateKey(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  KeyPair pair;
  if (ok) pair = {bioText(certOut), bioText(keyOut)};
  // The frees accept null, so one path serves success and failure; the throw waits until the
  // objects are released.
  BIO_free(keyOut);
  BIO_free(certOut);
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("could not make a key pair: " + lastError());
  return pair;
}

struct TLSClient::state {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~state() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

TLSClient::TLSClient(int port, const TLSOptions& options, int recvTimeoutSeconds)
    : sock_(port, false, recvTimeoutSeconds), s_(std::make_unique<state>()) {
  if (!sock_.Ok()) {
    err_ = "connect failed";
    return;
  }
  s_->ctx = SSL_CTX_new(TLS_client_method());
  if (options.minVersion) SSL_CTX_set_min_proto_version(s_->ctx, protoVersion(options.minVersion));
  if (options.maxVersion) SSL_CTX_set_max_proto_version(s_->ctx, protoVersion(options.maxVersion));
  if (!options.alpn.empty()) {
    std::string wire;
    for (const std::string& p : options.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_CTX_set_alpn_protos(s_->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  if (!options.groups.empty() && SSL_CTX_set1_groups_list(s_->ctx, options.groups.c_str()) != 1) {
    err_ = "unknown groups " + options.groups + ": " + lastError();
    return;
  }
  s_->ssl = SSL_new(s_->ctx);
  SSL_set_tlsext_host_name(s_->ssl, "localhost");
  if (options.resume) SSL_set_session(s_->ssl, static_cast<SSL_SESSION*>(options.resume.get()));
  if ((options.helloRecord != 0 || options.helloSend != 0) && !sendHello(options)) return;
  SSL_set_fd(s_->ssl, static_cast<int>(sock_.Handle()));
  if (SSL_connect(s_->ssl) != 1) err_ = "handshake failed: " + lastError();
}

// The ClientHello made into memory, framed and sent as asked; the handshake then goes on
// over the socket.
bool TLSClient::sendHello(const TLSOptions& options) {
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(s_->ssl, in, out);
  SSL_connect(s_->ssl);  // wants to read the answer to what it wrote
  std::string first = bioText(out);
  if (first.size() < 5 || first[0] != 22) {
    err_ = "no ClientHello made";
    return false;
  }
  std::string wire;
  const std::string payload = first.substr(5);
  const size_t piece = options.helloRecord ? options.helloRecord : payload.size();
  for (size_t at = 0; at < payload.size(); at += piece) {
    const size_t n = std::min(piece, payload.size() - at);
    wire += first.substr(0, 3);
    wire += static_cast<char>(n >> 8);
    wire += static_cast<char>(n & 0xff);
    wire += payload.substr(at, n);
  }
  const size_t step = options.helloSend ? options.helloSend : wire.size();
  for (size_t at = 0; at < wire.size(); at += step) {
    if (at != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!sock_.SendAll(std::string_view(wire).substr(at, step))) {
      err_ = "send failed";
      return false;
    }
  }
  return true;
}

TLSClient::~TLSClient() = default;

std::string TLSClient::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(s_->ssl, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string TLSClient::Version() const { return SSL_get_version(s_->ssl); }

std::string TLSClient::Group() const {
  const char* name = OBJ_nid2sn(SSL_get_negotiated_group(s_->ssl));
  return name ? name : "";
}

bool TLSClient::Resumed() const { return SSL_session_reused(s_->ssl) == 1; }

std::shared_ptr<void> TLSClient::Session() const {
  SSL_SESSION* session = SSL_get1_session(s_->ssl);
  if (!session || SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return std::shared_ptr<void>(session, [](void* p) { SSL_SESSION_free(static_cast<SSL_SESSION*>(p)); });
}

bool TLSClient::SendAll(std::string_view data) {
  while (!data.empty()) {
    size_t n = 0;
    if (SSL_write_ex(s_->ssl, data.data(), data.size(), &n) != 1) return false;
    data.remove_prefix(n);
  }
  return true;
}

long TLSClient::Recv(char* p, size_t n) {
  if (!buf_.empty()) {
    const size_t k = std::min(n, buf_.size());
    buf_.copy(p, k);
    buf_.erase(0, k);
    return static_cast<long>(k);
  }
  size_t got = 0;
  if (SSL_read_ex(s_->ssl, p, n, &got) != 1) return -1;
  return static_cast<long>(got);
}

bool TLSClient::fill() {
  char tmp[16384];
  size_t n = 0;
  if (SSL_read_ex(s_->ssl, tmp, sizeof tmp, &n) != 1) return false;
  buf_.append(tmp, n);
  return true;
}

std::string TLSClient::RecvAll() {
  while (fill()) {
  }
  return std::exchange(buf_, {});
}

std::string TLSClient::RecvResponse() {
  size_t headEnd;
  while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return "";
  }
  size_t length = 0;
  // Keeps the line end of the last header. The search wants a line end before the name, so
  // X-Content-Length does not match, and 17 is the length of the searched text, which puts strtoul
  // at the value.
  std::string head = buf_.substr(0, headEnd + 2);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  // Without a Content-Length the answer ends at its head. With the head's end found at 40 and a
  // length of 5, total is 40 + 4 + 5 = 49; bytes past it stay in buf_ for the next call.
  const size_t total = headEnd + 4 + length;
  while (buf_.size() < total) {
    if (!fill()) return "";
  }
  std::string out = buf_.substr(0, total);
  buf_.erase(0, total);
  return out;
}

std::string TLSClient::Body(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace platform::http::testing
