// The request path end to end: the input is what one client sends on a connection to a
// real server on loopback, which serves a small tree with the static-file handler (files
// small and large, a listing, an index page), echoes bodies under a size limit, and takes
// WebSocket connections over (handshake, the bytes that came with it, frames read from the
// socket, and writes from the connection's task and from another thread at once).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/files/files.hpp"
#include "platform/http/http.hpp"
#include "platform/websocket/websocket.hpp"

namespace http = platform::http;
namespace ws = platform::websocket;

namespace {

int g_port = 0;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The served tree, removed as the process exits.
std::string g_tree;

void removeTree() {
  std::error_code ec;
  std::filesystem::remove_all(g_tree, ec);
}

std::string makeTree() {
  char tmpl[] = "/tmp/quarn-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  std::string root = tmpl;
  g_tree = root;
  std::atexit(removeTree);
  ::mkdir((root + "/sub").c_str(), 0755);
  ::mkdir((root + "/site").c_str(), 0755);
  writeFile(root + "/a.txt", "hello, world\n");
  writeFile(root + "/empty.txt", "");
  writeFile(root + "/page.html", "<html><body>hi</body></html>");
  writeFile(root + "/sub/big.bin", std::string(200 * 1024, 'b'));
  writeFile(root + "/sub/noext", std::string(100, '\x01'));
  writeFile(root + "/site/index.html", "<p>index</p>");
  return root;
}

}  // namespace

// The fuzzer checks for leaks after an input while the server's tasks are still waiting on
// their connections. With use-after-return checking, a waiting task's frames sit on a side
// stack that belongs to no thread, so the leak checker cannot see the objects only they
// point to and reports them as leaked. The test suite, whose leak check runs once every task
// has ended, keeps use-after-return checking on.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const std::string root = makeTree();
  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("/", http::FileServer(root));
  mux->HandleFunc("/echo", [](http::ResponseWriter& w, http::Request& r) {
    r.Body = http::MaxBytesReader(w, r.Body, 4096);
    std::string body;
    if (http::ReadAll(*r.Body, &body)) {
      http::HttpError(w, "too large", 413);
      return;
    }
    w.Write(body);
  });
  mux->HandleFunc("/ws", [](http::ResponseWriter& w, http::Request& r) {
    ws::Serve(
        w, r, ws::Config(),
        [](ws::Config& c, http::Request& req) {
          const std::string origin = req.Header->Get("Origin");
          if (origin.empty()) return kettrin::Error();
          auto [url, err] = http::ParseRequestURI(origin);
          if (err) return err;
          c.Origin = url;
          return kettrin::Error();
        },
        [](std::shared_ptr<ws::Conn> conn) {
          conn->SetMaxPayloadBytes(1 << 16);
          // A sender on another thread, racing the echoes and the close. Its write may
          // wait on this task's thread, so the task never waits for it.
          std::thread([conn] { conn->SendBinary(std::string(3000, 'x')); }).detach();
          std::string payload;
          while (!conn->ReceiveInto(payload)) {
            if (conn->SendText(payload)) break;
          }
        });
  });
  // Serves on a detached thread until the process ends, so it is never destroyed: a server
  // destroyed at exit under its own serving thread would be freed while still in use.
  static http::Server& srv = *new http::Server;
  srv.Handler = mux;
  srv.IoThreads = 1;
  auto [l, err] = http::Listen("tcp", "127.0.0.1:0");
  if (err) std::abort();
  g_port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
  std::thread([l = l] {
    // It serves until the process ends: a return is a finding.
    const kettrin::Error served = srv.Serve(l);
    std::fprintf(stderr, "the server stopped: %s\n", served.Text().c_str());
    std::abort();
  }).detach();
  return 0;
}

namespace {

// A connection to the server from the next of 4096 loopback addresses: thousands of
// connections a second leave as many in TIME_WAIT, more than one local address has ports for.
int connectToServer() {
  static uint32_t next = 0;
  for (int tries = 0;; tries++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    timeval tv{5, 0};  // a server that stops answering is a finding: the run fails on it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f010001u + (next++ % 4096));
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    const int e = errno;
    ::close(fd);
    // The fuzzer's own timer signal can cut a connect short.
    if (e == EINTR && tries < 5) continue;
    std::fprintf(stderr, "connect: %s\n", std::strerror(e));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = connectToServer();
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) std::abort();  // no answer and no close
      break;
    }
  }
  ::close(fd);
  return 0;
}
