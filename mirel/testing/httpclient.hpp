// A minimal blocking HTTP/1.1 client for tests: sends a request exactly as written (so a
// test controls the request target byte for byte) on a fresh loopback connection and reads
// the whole answer. Also a helper that runs a Mirel server on a free loopback port, and one
// that makes a folder of a test's own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

#include "kettrin/error.hpp"
#include "mirel/mirel.hpp"
#include "platform/http/socket_testing.hpp"
#include "platform/os/wait_testing.hpp"

namespace mirel::testing {

struct Response {
  int status = 0;  // 0: no parsable answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline Response parseResponse(const std::string& raw) {
  Response res;
  res.raw = raw;
  auto headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) return res;
  res.status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < headEnd) {
    auto eol = raw.find("\r\n", pos);
    auto line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      res.headers[lower(line.substr(0, colon))] = value;
    }
    pos = eol + 2;
  }
  std::string rest = raw.substr(headEnd + 4);
  if (lower(res.Header("transfer-encoding")) == "chunked") {
    size_t p = 0;
    while (p < rest.size()) {
      auto eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(rest.substr(p, eol - p).c_str(), nullptr, 16);
      if (n == 0) break;
      res.body += rest.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
  } else if (!res.Header("content-length").empty()) {
    res.body = rest.substr(0, std::strtoul(res.Header("content-length").c_str(), nullptr, 10));
  } else {
    res.body = rest;
  }
  return res;
}

// "127.0.0.1:port" or ":port" to a port number.
inline int portOf(const std::string& addr) { return std::atoi(addr.c_str() + addr.rfind(':') + 1); }

// Sends request (a whole HTTP request, head and body) to 127.0.0.1:port and reads until the
// server closes the connection (ask for that with "Connection: close").
inline Response Roundtrip(int port, const std::string& request) {
  platform::http::testing::LoopbackSocket sock(port);
  if (!sock.Ok()) throw std::runtime_error("connect");
  sock.SendAll(request);
  return parseResponse(sock.RecvAll());
}

// A request with "Connection: close" and, when body is not empty, its Content-Length.
inline std::string Req(const std::string& method, const std::string& target, const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Runs m->HttpStart on 127.0.0.1 port 0 (or start, which starts m some other way) on a thread
// of its own until Stop or until destroyed. Every wait for the start operation to return is
// bounded: one that does not return once the server is closed fails the test.
class Running {
 public:
  using Start = std::function<kettrin::Error(Mirel&)>;
  explicit Running(std::shared_ptr<Mirel> m, const Start& start = {}) : m_(std::move(m)) {
    done_ = std::async(std::launch::async, [m = m_, start] { return start ? start(*m) : m->HttpStart("127.0.0.1:0"); });
    // Bounded wait for the listener; the loop ends as soon as the address is known.
    for (int i = 0; i < 2000 && m_->Server->BoundAddr().empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    addr_ = m_->Server->BoundAddr();
    port_ = portOf(addr_);
  }
  ~Running() { Stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Closes the server and returns what the start operation returned.
  kettrin::Error Stop(const std::source_location& at = std::source_location::current()) {
    if (done_.valid()) m_->Close();
    return Result(at);
  }
  // What the start operation returned, once the test has ended serving itself (a Shutdown).
  kettrin::Error Result(const std::source_location& at = std::source_location::current()) {
    if (done_.valid()) {
      err_ = platform::os::testing::WaitFor(done_, "the start operation to return once the server was closed",
                                            platform::os::testing::kWaitLimit, at);
    }
    return err_;
  }
  int Port() const { return port_; }
  // "127.0.0.1:port"; empty when the server did not come to listen.
  const std::string& Addr() const { return addr_; }
  Response Do(const std::string& request) const { return Roundtrip(port_, request); }

 private:
  std::shared_ptr<Mirel> m_;
  std::future<kettrin::Error> done_;
  kettrin::Error err_;
  std::string addr_;
  int port_ = 0;
};

// A new, empty folder in the system's temporary folder, named prefix and a random suffix;
// its path with forward slashes.
inline std::string MakeTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::random_device rd;
  fs::path p;
  do {
    p = fs::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
  } while (!fs::create_directory(p));
  return p.generic_string();
}

}  // namespace mirel::testing
