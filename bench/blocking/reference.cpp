// The reference: the same three routes on a server that gives each connection an OS thread
// of its own, so that a blocked handler can only ever hold its own connection.
// Usage: blocking_reference <root> <block-ms>; prints "listening <addr>" once bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void serve(int fd, std::string root, std::chrono::milliseconds blockFor) {
  std::string in;
  char buf[4096];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "/" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string body, status = "200 OK";
    if (path == "/block") {
      std::this_thread::sleep_for(blockFor);
      body = "blocked\n";
    } else if (path == "/fast") {
      body = "fast\n";
    } else if (path.find("..") == std::string::npos) {
      std::ifstream f(root + path, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      if (f) body = ss.str();
      else status = "404 Not Found";
    } else {
      status = "404 Not Found";
    }
    const bool close = head.find("Connection: close") != std::string::npos;
    if (!sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                         (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body) ||
        close) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s root block-ms\n", argv[0]);
    return 2;
  }
  const auto blockFor = std::chrono::milliseconds(std::atoi(argv[2]));
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("listening 127.0.0.1:%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd, std::string(argv[1]), blockFor).detach();
  }
}
