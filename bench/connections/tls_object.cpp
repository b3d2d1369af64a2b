// What the TLS library itself keeps for one server connection, counted through its own
// allocation hooks: right after SSL_new (before any byte), and once the handshake and one
// request are done and the connection sits idle with its buffers released, as the server
// runs it. The server cannot hold an idle TLS connection in less than the second figure
// without dropping the connection object, so it is the floor under the idle-tls memory.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

long long g_live = 0;

// Each block carries its size in front, so frees and reallocations can be counted.
constexpr size_t kHead = 16;
void* countedMalloc(size_t n, const char*, int) {
  auto* p = static_cast<char*>(std::malloc(n + kHead));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  g_live += static_cast<long long>(n);
  return p + kHead;
}
void countedFree(void* q, const char*, int) {
  if (q == nullptr) return;
  char* p = static_cast<char*>(q) - kHead;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  g_live -= static_cast<long long>(n);
  std::free(p);
}
void* countedRealloc(void* q, size_t n, const char* f, int l) {
  if (q == nullptr) return countedMalloc(n, f, l);
  void* p = countedMalloc(n, f, l);
  if (p == nullptr) return nullptr;
  size_t old;
  std::memcpy(&old, static_cast<char*>(q) - kHead, sizeof old);
  std::memcpy(p, q, old < n ? old : n);
  countedFree(q, f, l);
  return p;
}

// A server context set up as the HTTP server sets up its own, with a fresh RSA-2048 key pair.
SSL_CTX* serverContext(int maxVersion) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::fprintf(stderr, "tls_object: key pair refused\n");
    std::exit(1);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

struct Figures {
  double fresh = 0;  // bytes per connection right after SSL_new
  double idle = 0;   // bytes per connection idle after one exchange
};

Figures measure(int maxVersion, int count) {
  SSL_CTX* sctx = serverContext(maxVersion);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  std::vector<SSL*> servers, clients;
  std::vector<int> fds;
  long long fresh = 0, idle = 0;
  for (int i = 0; i < count; i++) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::exit(1);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    fds.insert(fds.end(), {sv[0], sv[1]});
    long long before = g_live;
    SSL* s = SSL_new(sctx);
    fresh += g_live - before;
    SSL_set_fd(s, sv[0]);
    SSL_set_accept_state(s);
    SSL* c = SSL_new(cctx);
    SSL_set_fd(c, sv[1]);
    SSL_set_connect_state(c);
    // The two ends take turns until both are done (a handshake needs a few round trips).
    for (int k = 0; k < 64 && (SSL_is_init_finished(s) == 0 || SSL_is_init_finished(c) == 0); k++) {
      SSL_do_handshake(c);
      SSL_do_handshake(s);
    }
    char buf[512];
    static const char kReq[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    static const char kResp[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    SSL_write(c, kReq, sizeof kReq - 1);
    while (SSL_read(s, buf, sizeof buf) <= 0) {}
    SSL_write(s, kResp, sizeof kResp - 1);
    while (SSL_read(c, buf, sizeof buf) <= 0) {}
    SSL_read(s, buf, sizeof buf);  // nothing more: the server waits, as an idle connection does
    servers.push_back(s);
    clients.push_back(c);
  }
  for (SSL* c : clients) SSL_free(c);
  long long before = g_live;
  for (SSL* s : servers) SSL_free(s);
  idle = before - g_live;
  for (int fd : fds) close(fd);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return {static_cast<double>(fresh) / count, static_cast<double>(idle) / count};
}

}  // namespace

int main(int argc, char** argv) {
  if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) {
    std::fprintf(stderr, "tls_object: the TLS library was in use before its allocation hooks could be set\n");
    return 1;
  }
  int count = argc > 1 ? std::atoi(argv[1]) : 200;
  if (count <= 0) count = 200;
  for (int v : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    Figures f = measure(v, count);
    std::printf("  TLS library's own object per server connection (%s): %.2f KiB after SSL_new, %.2f KiB idle\n",
                v == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2", f.fresh / 1024, f.idle / 1024);
  }
  return 0;
}
