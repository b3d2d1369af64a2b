// A small application on the framework and the logging library, as another project would
// write it: files under a directory on "/", a POST-only hook route on "/api/echo", a
// WebSocket echo on "/ws", and a log file rotated at 1 KiB with gzip'd backups. It serves
// on a free loopback port, checks its own answers over real sockets and exits 0 when every
// answer was right.
//
//   consumer WORKDIR      (the served files and the logs go under WORKDIR)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "mirel/mirel.hpp"
#include "mirel/websocket.hpp"
#include "scrollan/logging/logging.hpp"

namespace fs = std::filesystem;
namespace http = platform::http;
namespace logging = scrollan::logging;

namespace {

// ---- The application.

std::shared_ptr<mirel::Mirel> makeServer(const std::string& wwwDir) {
  auto m = mirel::NewMirel();
  m->HandleStatic("/", wwwDir, nullptr);

  m->Handle("/api/echo", [](const std::shared_ptr<mirel::HttpContext>& ctx) {
    std::string body;
    if (kettrin::Error err = http::ReadAll(*ctx->Request().Body, &body)) {
      http::HttpError(*ctx->w, err.Text(), 400);
      return;
    }
    logging::Info("echo ", body.size(), " bytes from ", ctx->ReqInfo->RemoteAddr);
    ctx->w->Write(body);
  });
  m->SetMethod("/api/echo", "POST");  // anything else gets 405

  mirel::HandleWebsocket(*m, "/ws", [](const std::shared_ptr<mirel::HttpContext>& c) {
    c->WS->Conn->SendText(c->WS->Read());
  });
  return m;
}

// ---- The checks: a bare HTTP/1.1 and WebSocket client on loopback.

int failures = 0;

void expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) failures++;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};  // a check that hangs fails instead
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string recvN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// One request with "Connection: close"; the whole answer, head and body.
std::string roundtrip(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  int fd = dial(port);
  if (fd < 0) return "";
  sendAll(fd, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool answers(const std::string& response, const std::string& status, const std::string& body) {
  return response.starts_with("HTTP/1.1 " + status) && response.ends_with("\r\n\r\n" + body);
}

// Opens a WebSocket on /ws, sends one masked text frame and returns the payload of the
// frame that comes back.
std::string websocketEcho(int port, const std::string& text) {
  int fd = dial(port);
  if (fd < 0) return "no connection";
  sendAll(fd, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    std::string c = recvN(fd, 1);
    if (c.empty()) break;
    head += c;
  }
  std::string result = "handshake refused: " + head.substr(0, head.find('\r'));
  if (head.starts_with("HTTP/1.1 101")) {
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame = {'\x81', static_cast<char>(0x80 | text.size())};  // text.size() < 126
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < text.size(); i++) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    sendAll(fd, frame);
    std::string h = recvN(fd, 2);
    result = h.size() == 2 && h[0] == '\x81' ? recvN(fd, static_cast<unsigned char>(h[1]) & 0x7f) : "no echo frame";
  }
  ::close(fd);
  return result;
}

bool hasGzipBackup(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".gz") continue;
    std::ifstream f(e.path(), std::ios::binary);
    char magic[2] = {};
    if (f.read(magic, 2) && magic[0] == '\x1f' && magic[1] == '\x8b') return true;
  }
  return false;
}

void check(int port, const fs::path& logDir) {
  expect(answers(roundtrip(port, "GET", "/hello.txt"), "200", "hello from disk\n"), "static file");
  expect(roundtrip(port, "GET", "/missing.txt").starts_with("HTTP/1.1 404"), "missing file is 404");
  expect(answers(roundtrip(port, "POST", "/api/echo", "ping"), "200", "ping"), "hook route echoes a POST");
  expect(roundtrip(port, "GET", "/api/echo").starts_with("HTTP/1.1 405"), "hook route refuses GET");
  expect(websocketEcho(port, "hello ws") == "hello ws", "WebSocket echo");

  // 1 KiB per file: these lines rotate it a few times; compression runs in the background.
  for (int i = 0; i < 100; i++) logging::Info("filler line ", i, " to make the log file rotate");
  bool gz = false;
  for (int i = 0; i < 200 && !(gz = hasGzipBackup(logDir)); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  expect(gz, "rotated log file compressed to .gz");
  expect(fs::exists(logDir / "consumer.log"), "live log file");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WORKDIR\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const fs::path www = work / "www", logDir = work / "logs";
  fs::create_directories(www);
  std::ofstream(www / "hello.txt") << "hello from disk\n";

  if (kettrin::Error err = logging::SetRollingFile(logDir.string(), "consumer.log", 1, logging::KB)) {
    std::fprintf(stderr, "log file: %s\n", err.Text().c_str());
    return 1;
  }
  logging::SetGzipOn(true);
  logging::SetConsole(false);

  auto m = makeServer(www.string());
  std::promise<int> port;
  m->SetOnListening([&](const std::string& addr) { port.set_value(std::stoi(addr.substr(addr.rfind(':') + 1))); });
  auto served = std::async(std::launch::async, [&] { return m->HttpStart("127.0.0.1:0"); });

  auto p = port.get_future();
  if (p.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    check(p.get(), logDir);
  } else {
    expect(false, "server listening");
  }
  m->Close();
  // Bounded: a server that does not stop ends the run with its cause, not the runner's limit.
  if (served.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::printf("FAILED: the server stopped within 60 s of Close\nconsumer: checks failed\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  logging::CloseFile();
  std::printf("%s\n", failures == 0 ? "consumer: all checks passed" : "consumer: checks failed");
  return failures == 0 ? 0 : 1;
}
