// Serves a directory on "/" with the HTTP library alone; prints "listening <addr>" once bound.
// Usage: http_bench_server <root> <host:port> [cert.pem key.pem]
// IO_THREADS in the environment sets the server's io thread count (default: the library's).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/http/files/files.hpp"
#include "platform/http/http.hpp"

using namespace platform::http;

static std::string slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s root host:port [cert.pem key.pem]\n", argv[0]);
    return 2;
  }
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/", FileServer(argv[1]));
  Server srv;
  srv.Handler = mux;
  if (const char* t = std::getenv("IO_THREADS")) srv.IoThreads = std::atoi(t);
  auto [l, err] = Listen("tcp", argv[2]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::shared_ptr<Listener> served = l;
  if (argc == 5) {
    auto [cert, cerr] = X509KeyPair(slurp(argv[3]), slurp(argv[4]));
    if (cerr) {
      std::fprintf(stderr, "%s\n", cerr.Text().c_str());
      return 1;
    }
    auto cfg = std::make_shared<TLSConfig>();
    cfg->Certificates.push_back(cert);
    cfg->NextProtos.push_back("http/1.1");
    served = NewTLSListener(l, cfg);
  }
  std::printf("listening %s\n", l->Addr().c_str());
  std::fflush(stdout);
  Error e = srv.Serve(served);
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  return 1;
}
