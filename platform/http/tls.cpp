#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/internal/net.hpp"

namespace platform::http {

namespace {

struct keyPair {
  std::vector<X509*> chain;  // leaf first
  EVP_PKEY* key = nullptr;
  ~keyPair() {
    for (X509* c : chain) X509_free(c);
    if (key) EVP_PKEY_free(key);
  }
};

// Never prompt on the terminal for the pass phrase of an encrypted key.
int noPassword(char*, int, int, void*) { return -1; }

bool hasPEM(std::string_view s) { return s.find("-----BEGIN ") != std::string_view::npos; }

BIO* memBIO(std::string_view s) { return BIO_new_mem_buf(s.data(), static_cast<int>(s.size())); }

}  // namespace

std::pair<Certificate, Error> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto pair = std::make_shared<keyPair>();
  if (!hasPEM(certPEM)) return {{}, Error("tls: failed to find any PEM data in certificate input")};
  {
    BIO* bio = memBIO(certPEM);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    bool badCert = false;
    while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
      if (std::strcmp(name, "CERTIFICATE") == 0) {
        const unsigned char* p = data;
        X509* x = d2i_X509(nullptr, &p, len);
        if (x) pair->chain.push_back(x);
        else badCert = true;
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (badCert) break;
    }
    BIO_free(bio);
    ERR_clear_error();
    if (badCert) return {{}, Error("tls: failed to parse certificate")};
    if (pair->chain.empty()) return {{}, Error("tls: failed to find \"CERTIFICATE\" PEM block in certificate input")};
  }
  if (!hasPEM(keyPEM)) return {{}, Error("tls: failed to find any PEM data in key input")};
  {
    BIO* bio = memBIO(keyPEM);
    pair->key = PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (!pair->key) return {{}, Error("tls: failed to parse private key")};
  }
  if (X509_check_private_key(pair->chain.front(), pair->key) != 1) {
    ERR_clear_error();
    return {{}, Error("tls: private key does not match public key")};
  }
  return {Certificate{pair}, Error()};
}

namespace internal {

namespace {

// The ALPN list in wire form, owned by the SSL_CTX.
int alpnIndex() {
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return idx;
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* wire = static_cast<std::string*>(arg);
  unsigned char* sel = nullptr;
  unsigned char sellen = 0;
  if (SSL_select_next_proto(&sel, &sellen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no protocol in common: go on without one
  *out = sel;
  *outlen = sellen;
  return SSL_TLSEXT_ERR_OK;
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

std::pair<SSL_CTX*, Error> NewServerContext(const TLSConfig& config) {
  if (config.Certificates.empty() || !config.Certificates.front().native)
    return {nullptr, Error("tls: no certificates configured")};
  auto* pair = static_cast<keyPair*>(config.Certificates.front().native.get());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return {nullptr, Error("tls: " + sslErrorText())};
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Without this OpenSSL keeps an idle connection's 34 KiB of buffers. Partial writes and
  // a retried write from another address suit a writer that goes on from where the last
  // write stopped.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record is read in one call rather than its 5-byte head first and then the rest: a
  // system call less for each request. What is read past a record stays with the TLS
  // library, which counts it as pending.
  SSL_CTX_set_read_ahead(ctx, 1);
  bool ok = SSL_CTX_use_certificate(ctx, pair->chain.front()) == 1;
  for (size_t i = 1; ok && i < pair->chain.size(); i++) ok = SSL_CTX_add1_chain_cert(ctx, pair->chain[i]) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, pair->key) == 1;
  if (!ok) {
    Error err("tls: " + sslErrorText());
    SSL_CTX_free(ctx);
    return {nullptr, err};
  }
  if (!config.NextProtos.empty()) {
    auto* wire = new std::string;
    for (const auto& p : config.NextProtos) {
      if (p.empty() || p.size() > 255) continue;
      wire->push_back(static_cast<char>(p.size()));
      wire->append(p);
    }
    SSL_CTX_set_ex_data(ctx, alpnIndex(), wire);
    SSL_CTX_set_alpn_select_cb(ctx, selectALPN, wire);
  }
  return {ctx, Error()};
}

}  // namespace internal
}  // namespace platform::http
