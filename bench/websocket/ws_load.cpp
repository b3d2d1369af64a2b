// Load client: N connections on one epoll thread, each sending a binary frame of S bytes and
// waiting for its echo before sending the next. Prints round trips per second, payload
// throughput and, given the server's pid, its CPU time per round trip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One connection's receive state. Bytes wait in the buffer until they make up a whole frame, and
// the payload count runs across the frames of one echo until the final one resets it.
struct conn {
  int fd;
  std::string in;
  uint64_t got = 0;  // payload bytes of the echo so far
};

// User plus system time the process has used so far, in seconds, or 0 without a pid. Callers
// subtract two readings.
double cpuSeconds(int pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so splitting
  // starts after the last one.
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  // Skips the parenthesis and the space, so fields[0] is field 3 of the file and field 14 lands at
  // index 11.
  size_t pos = close + 2;
  while (pos < s.size()) {
    size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) sp = s.size();
    fields.push_back(s.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // utime and stime are fields 14 and 15 of the file, 12 and 13 after the name.
  return (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// send may take only part of the data, so it repeats from the offset. MSG_NOSIGNAL turns a write
// to a closed peer into an error that die reports, instead of a fatal SIGPIPE.
void writeAll(int fd, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0) die("send");
    off += size_t(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: ws_load PORT CONNECTIONS SIZE SECONDS [SERVER-PID]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int nconn = std::atoi(argv[2]);
  const size_t size = size_t(std::atoll(argv[3]));
  const double seconds = std::atof(argv[4]);
  const int pid = argc > 5 ? std::atoi(argv[5]) : 0;

  // A masked frame with an all-zero key: the payload goes out as is.
  std::string frame;
  // 0x80 marks the final frame of a message and 2 is the binary opcode.
  frame.push_back(char(0x82));
  // The length takes one of three forms, with 0x80 as the mask bit a client must set. Size 125
  // fits in the byte itself; size 300 is sent as 126 followed by 0x01 0x2C; above 65535 it is 127
  // and eight bytes, high byte first.
  if (size < 126) {
    frame.push_back(char(0x80 | size));
  } else if (size <= 0xFFFF) {
    frame.push_back(char(0x80 | 126));
    frame.push_back(char(size >> 8));
    frame.push_back(char(size & 0xFF));
  } else {
    frame.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; i--) frame.push_back(char((uint64_t(size) >> (8 * i)) & 0xFF));
  }
  frame.append(4, '\0');
  frame.append(size, 'x');

  const int ep = epoll_create1(0);
  std::vector<conn> conns(static_cast<size_t>(nconn));
  const std::string hs = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                         "Origin: http://127.0.0.1\r\n\r\n";
  for (int i = 0; i < nconn; i++) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    writeAll(fd, hs);
    std::string resp;
    char buf[1024];
    while (resp.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) die("handshake");
      resp.append(buf, size_t(n));
    }
    if (resp.rfind("HTTP/1.1 101", 0) != 0) {
      std::fprintf(stderr, "handshake refused: %s\n", resp.c_str());
      return 1;
    }
    conns[size_t(i)].fd = fd;
    // The last recv may have read past the response headers; what follows them already belongs to
    // the frame stream.
    conns[size_t(i)].in = resp.substr(resp.find("\r\n\r\n") + 4);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index into conns, which leads the loop below back to the connection.
    ev.data.u32 = uint32_t(i);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  }

  using clock = std::chrono::steady_clock;
  // Puts one message in flight per connection. From here on a connection sends again only when its
  // echo is complete.
  for (auto& c : conns) writeAll(c.fd, frame);
  // Trips in the first 500 ms are thrown away: counter, clock and CPU reading all start afresh
  // once this moment has passed.
  const auto warm = clock::now() + std::chrono::milliseconds(500);
  bool measuring = false;
  clock::time_point start, end;
  double cpu0 = 0;
  uint64_t trips = 0;
  std::vector<epoll_event> events(static_cast<size_t>(nconn));
  std::vector<char> rbuf(1 << 20);
  for (;;) {
    const auto now = clock::now();
    if (!measuring && now >= warm) {
      measuring = true;
      start = now;
      end = now + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
      cpu0 = cpuSeconds(pid);
      trips = 0;
    }
    if (measuring && now >= end) break;
    // The 100 ms limit lets the loop look at the clock even when no echo arrives.
    const int n = epoll_wait(ep, events.data(), nconn, 100);
    for (int k = 0; k < n; k++) {
      conn& c = conns[events[size_t(k)].data.u32];
      // The sockets are blocking, so the flag keeps one of them from stalling the others. epoll is
      // level-triggered here: bytes left unread are reported again.
      const ssize_t r = ::recv(c.fd, rbuf.data(), rbuf.size(), MSG_DONTWAIT);
      if (r == 0) {
        std::fprintf(stderr, "server closed a connection\n");
        return 1;
      }
      if (r < 0) continue;
      c.in.append(rbuf.data(), size_t(r));
      // The echo may come back in several frames: count payload bytes frame by frame.
      bool done = false;
      for (;;) {
        if (c.in.size() < 2) break;
        const auto* b = reinterpret_cast<const uint8_t*>(c.in.data());
        // Drops the mask bit. Server frames are unmasked, so the payload starts right after the
        // length, at offset 2, 4 or 10.
        uint64_t len = b[1] & 0x7F;
        size_t hdr = 2;
        if (len == 126) {
          if (c.in.size() < 4) break;
          len = (uint64_t(b[2]) << 8) | b[3];
          hdr = 4;
        } else if (len == 127) {
          if (c.in.size() < 10) break;
          len = 0;
          for (int i = 0; i < 8; i++) len = (len << 8) | b[2 + i];
          hdr = 10;
        }
        // An incomplete frame stays in the buffer, and its header is parsed again after the next
        // recv.
        if (c.in.size() < hdr + len) break;
        const bool fin = (b[0] & 0x80) != 0;
        c.got += len;
        c.in.erase(0, hdr + len);
        if (fin) {
          // With one message outstanding, nothing may follow the final frame, and the payload
          // total must match what was sent.
          if (c.got != size || !c.in.empty()) {
            std::fprintf(stderr, "unexpected echo\n");
            return 1;
          }
          c.got = 0;
          done = true;
          break;
        }
      }
      if (done) {
        trips++;
        writeAll(c.fd, frame);
      }
    }
  }
  // Uses the time really elapsed, as the last wait can run past the planned end.
  const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
  const double cpu = cpuSeconds(pid) - cpu0;
  const double rate = double(trips) / elapsed;
  // Prints trips per second, payload in MB per second counted one way, and CPU microseconds per
  // trip: 10000 trips of 1000 bytes in one second give 10.0 MB.
  std::printf("%.0f %.1f %.2f\n", rate, rate * double(size) / 1e6, pid > 0 ? cpu * 1e6 / double(trips) : 0.0);
  for (auto& c : conns) ::close(c.fd);
  return 0;
}
