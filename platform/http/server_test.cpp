#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "platform/http/internal/balance.hpp"
#include "platform/http/serve_testing.hpp"
#include "platform/http/socket_testing.hpp"
#include "platform/os/testing.hpp"
#include "platform/os/wait_testing.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#endif

namespace platform::http {
namespace {

// ---- a raw loopback client --------------------------------------------------------------

class Client {
 public:
  // The receive bound makes a server fault fail the test instead of hanging it.
  explicit Client(const std::string& hostport)
      : sock_(std::stoi(hostport.substr(hostport.rfind(':') + 1)), false, 20) {
    if (!sock_.Ok()) throw std::runtime_error("connect");
  }

  void Send(std::string_view s) { sock_.SendAll(s); }
  bool TrySend(std::string_view s) { return sock_.SendAll(s); }  // false once the server has closed

  // Reads until the buffer holds n bytes; false at end of stream.
  bool Need(size_t n) {
    while (buf_.size() < n) {
      char tmp[65536];
      long k = sock_.Recv(tmp, sizeof tmp);
      reset_ = k < 0;
      if (k <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(k));
    }
    return true;
  }
  std::string Line() {
    for (;;) {
      auto p = buf_.find("\r\n");
      if (p != std::string::npos) {
        std::string l = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return l;
      }
      if (!Need(buf_.size() + 1)) throw std::runtime_error("eof in line");
    }
  }
  std::string Take(size_t n) {
    if (!Need(n)) throw std::runtime_error("eof in body");
    std::string s = buf_.substr(0, n);
    buf_.erase(0, n);
    return s;
  }
  // Makes the coming close send a reset instead of an orderly end.
  void ResetOnClose() { sock_.ResetOnClose(); }

  // True when the server closed the connection (nothing more to read).
  bool AtEOF() { return buf_.empty() && !Need(1); }
  // True when the last read failed (a reset) rather than met an orderly end.
  bool WasReset() const { return reset_; }
  // Reads n bytes or up to the end of the stream, whichever comes first; how many came.
  size_t Skip(size_t n) {
    Need(n);
    size_t k = std::min(n, buf_.size());
    buf_.erase(0, k);
    return k;
  }

  struct Response {
    int status = 0;
    std::map<std::string, std::string> header;  // lower-case names
    std::string body;
    bool chunked = false;
  };
  Response Read(bool head = false) {
    Response r;
    std::string status = Line();
    r.status = std::stoi(status.substr(9, 3));
    for (std::string l = Line(); !l.empty(); l = Line()) {
      auto c = l.find(':');
      std::string k = l.substr(0, c);
      for (auto& ch : k) ch = static_cast<char>(std::tolower(ch));
      r.header[k] = l.substr(c + 2);
    }
    if (head || r.status == 304 || r.status == 204 || r.status / 100 == 1) return r;
    if (r.header.count("content-length")) {
      r.body = Take(std::stoul(r.header["content-length"]));
    } else if (r.header["transfer-encoding"] == "chunked") {
      r.chunked = true;
      for (;;) {
        size_t n = std::stoul(Line(), nullptr, 16);
        if (n == 0) {
          Line();
          break;
        }
        r.body += Take(n);
        Line();
      }
    } else {
      while (Need(buf_.size() + 1)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

 private:
  testing::LoopbackSocket sock_;
  std::string buf_;
  bool reset_ = false;
};

using testing::LoopbackServer;

// A file of its own in the system's temporary folder, removed with this; its path has
// forward slashes, so that it can stand in a request's query.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::random_device rd;
    path_ = (std::filesystem::temp_directory_path() / ("quarn_server_test_" + std::to_string(rd()) + std::to_string(rd())))
                .generic_string();
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// One handler that the table below drives.
void routes(ResponseWriter& w, Request& r) {
  const std::string& p = r.Url.Path;
  if (p == "/hello") {
    w.Write("hello");
  } else if (p == "/empty") {
  } else if (p == "/flush") {
    w.Write("ab");
    w.Flush();
    w.Write("cd");
  } else if (p == "/cl") {
    w.Header().Set("Content-Length", "3");
    w.Write("xyz");
  } else if (p == "/close") {
    w.Header().Set("Connection", "close");
    w.Write("bye");
  } else if (p == "/status") {
    w.WriteHeader(418);
    w.Write("teapot");
  } else if (p == "/nocontent") {
    w.WriteHeader(204);
    w.Write("ignored");
  } else if (p == "/big") {
    std::string chunk(1000, 'q');
    for (int i = 0; i < 100; i++) w.Write(chunk);
  } else if (p == "/info") {
    w.Write(r.Method + "|" + r.Url.Path + "|" + r.Url.RawQuery + "|" + r.RequestURI + "|" + r.Host + "|" +
            r.Header->Get("x-a") + "," + std::to_string(r.Header->Values("X-A").size()) + "|" +
            (r.RemoteAddr.rfind("127.0.0.1:", 0) == 0 ? "remote-ok" : r.RemoteAddr));
  } else if (p == "/echo") {
    std::string body;
    Error err = ReadAll(*r.Body, &body);
    w.Write(err ? "error: " + err.Text() : body);
  } else if (p == "/panic") {
    throw std::runtime_error("boom");
  } else if (p == "/sendfile") {
    std::string path = r.Url.RawQuery;
    int fd = os::testing::OpenReadFd(path);
    auto size = static_cast<int64_t>(std::filesystem::file_size(path));
    w.Header().Set("Content-Length", std::to_string(size));
    w.SendFile(fd, 0, size);
    os::testing::CloseFd(fd);
  } else {
    w.WriteHeader(404);
  }
}

struct ExchangeCase {
  std::string name, request;
  int status;
  std::string body;
  std::map<std::string, std::string> header;  // expected values ("" = must be absent)
};

TEST(ServerTest, Responses) {
  LoopbackServer s(routes);
  const std::vector<ExchangeCase> cases = {
      {"buffered body gets a length", get("/hello"), 200, "hello", {{"content-length", "5"}, {"transfer-encoding", ""}}},
      {"nothing written", get("/empty"), 200, "", {{"content-length", "0"}}},
      {"flush makes it chunked", get("/flush"), 200, "abcd", {{"transfer-encoding", "chunked"}, {"content-length", ""}}},
      {"handler's length", get("/cl"), 200, "xyz", {{"content-length", "3"}}},
      {"status code", get("/status"), 418, "teapot", {}},
      {"no body on 204", get("/nocontent"), 204, "", {{"content-length", ""}}},
      {"large body streams", get("/big"), 200, std::string(100000, 'q'), {{"transfer-encoding", "chunked"}}},
      {"request facts", get("/info?x=1&y", "X-A: one\r\nx-a: two\r\n"), 200,
       "GET|/info|x=1&y|/info?x=1&y|t|one,2|remote-ok", {}},
      {"escaped path is decoded", get("/%69nfo"), 200, "GET|/info||/%69nfo|t|,0|remote-ok", {}},
      {"fixed-length body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde", 200, "abcde", {}},
      {"chunked body", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       200, "abcde", {}},
  };
  // All on one keep-alive connection, so that each answer also proves the previous one
  // was framed correctly.
  Client c(s.Addr());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.Send(tc.request);
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_TRUE(r.header.count("date"));
    EXPECT_FALSE(r.header.count("connection"));
    for (const auto& [k, v] : tc.header) {
      if (v.empty()) EXPECT_FALSE(r.header.count(k)) << k;
      else EXPECT_EQ(r.header[k], v) << k;
    }
  }
}

TEST(ServerTest, PipelinedRequestsAnswerInOrder) {
  LoopbackServer s(routes);
  Client c(s.Addr());
  c.Send(get("/hello") + "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz" + get("/cl") + get("/close") +
         get("/hello"));
  EXPECT_EQ(c.Read().body, "hello");
  EXPECT_EQ(c.Read().body, "xyz");
  EXPECT_EQ(c.Read().body, "xyz");
  auto r = c.Read();
  EXPECT_EQ(r.body, "bye");
  EXPECT_EQ(r.header["connection"], "close");
  EXPECT_TRUE(c.AtEOF());  // the request after the close is not answered
}

// A request head that arrives in pieces is read on until its blank line, wherever the
// pieces break: inside the blank line, right after it, or past the few bytes an idle
// connection reads first.
TEST(ServerTest, HeadsInPieces) {
  LoopbackServer s(routes);
  const std::string cookie = "Cookie: " + std::string(3000, 'c') + "\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    int answers = 1;
  };
  const std::vector<Case> cases = {
      {"blank line split after CR", {"GET /hello HTTP/1.1\r\nHost: t\r\n\r", "\n"}},
      {"blank line split after CRLF", {"GET /hello HTTP/1.1\r\nHost: t\r\n", "\r\n"}},
      {"last line ending and blank line split", {"GET /hello HTTP/1.1\r\nHost: t", "\r", "\n\r", "\n"}},
      {"line split after CR", {"GET /hello HTTP/1.1\r", "\nHost: t\r", "\n\r\n"}},
      {"long head in one piece", {get("/hello", cookie)}},
      {"long head in three pieces", {"GET /hello HTTP/1.1\r\nHost: t\r\n" + cookie.substr(0, 1000), cookie.substr(1000), "\r\n"}},
      {"a byte at a time", {}},
      {"behind a whole request", {get("/hello") + "GET /hello HTTP/1.1\r\nHo", "st: t\r\n\r", "\n"}, 2},
      {"a long head behind a whole request",
       {get("/hello") + "GET /hello HTTP/1.1\r\nHost: t\r\n" + cookie.substr(0, 1500), cookie.substr(1500), "\r\n"},
       2},
  };
  Client c(s.Addr());
  for (auto [name, pieces, answers] : cases) {
    SCOPED_TRACE(name);
    if (pieces.empty())
      for (char ch : get("/hello")) pieces.emplace_back(1, ch);
    for (const auto& piece : pieces) {
      c.Send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < answers; i++) {
      auto r = c.Read();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "hello");
    }
  }
}

// The header limit runs from a head's first byte: a client that keeps sending a byte now and
// then does not stretch it.
TEST(ServerTest, DribbledHeadIsTimedFromItsFirstByte) {
  LoopbackServer s(routes, [](Server& srv) { srv.ReadHeaderTimeout = std::chrono::milliseconds(400); });
  Client slow(s.Addr());
  const std::string head = "GET /hello HTTP/1.1\r\nX-Slow: " + std::string(200, 's');
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; i++) {
    closed = !slow.TrySend(head.substr(i, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed || slow.AtEOF());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(s.Stop().Text(), "http: Server closed");
}

TEST(ServerTest, HeadSendsNoBody) {
  LoopbackServer s(routes);
  Client c(s.Addr());
  c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.Read(true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header["content-length"], "5");
  c.Send(get("/cl"));  // a body after the HEAD answer would show up here
  EXPECT_EQ(c.Read().body, "xyz");
}

TEST(ServerTest, UnreadBodyIsSkippedBeforeNextRequest) {
  LoopbackServer s(routes);
  Client c(s.Addr());
  c.Send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" + get("/cl"));
  EXPECT_EQ(c.Read().body, "hello");
  EXPECT_EQ(c.Read().body, "xyz");
}

TEST(ServerTest, ExpectContinueWhenHandlerReads) {
  LoopbackServer s(routes);
  Client c(s.Addr());
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  c.Send("data");
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");

  // A handler that never reads: no 100, and the connection cannot be reused.
  c.Send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header["connection"], "close");
}

TEST(ServerTest, BadRequestsGetClearAnswers) {
  LoopbackServer s(routes);
  struct Bad {
    std::string name, request;
    int status;
  };
  const std::vector<Bad> cases = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"a version without its form", "GET / HTTP/1.10\r\nHost: t\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      // Lengths past what a signed 64-bit count holds are refused, not wrapped negative.
      {"content length 2^63", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
      {"content length 2^64-1", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 18446744073709551615\r\n\r\n", 400},
      {"content length past 2^64", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      // Bodies framed other than by chunked alone; the bytes after the head are never taken
      // for another request.
      {"chunked not last", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + get("/hello"), 501},
      {"a coding besides chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"two transfer encodings",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"header over 1 MiB", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"many headers over 1 MiB", "GET / HTTP/1.1\r\nHost: t\r\n" + [] {
         std::string h;
         for (int i = 0; i < 20000; i++) h += "X-" + std::to_string(i) + ": " + std::string(50, 'v') + "\r\n";
         return h;
       }() + "\r\n",
       431},
      {"over 1024 fields", "GET / HTTP/1.1\r\nHost: t\r\n" + [] {
         std::string h;
         for (int i = 0; i < 1024; i++) h += "a: b\r\n";
         return h;
       }() + "\r\n",
       431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.Addr());
    c.Send(tc.request);
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header["connection"], "close");
    EXPECT_TRUE(c.AtEOF());
  }
  // A single header line just under Beast's per-field ceiling is an ordinary request, and so
  // is a head of 1024 fields.
  Client c(s.Addr());
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(65534, 'b') + "\r\n\r\n");
  EXPECT_EQ(c.Read().body, "hello");
  std::string many = "GET /hello HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 1023; i++) many += "a: b\r\n";
  c.Send(many + "\r\n");
  EXPECT_EQ(c.Read().body, "hello");
}

// Requests at the edges of the protocol, each on a connection of its own with an ordinary
// request behind it: the answer, and whether that request is answered on the same
// connection or the connection has closed.
TEST(ServerTest, EdgesOfTheProtocol) {
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/", routes);
  LoopbackServer s([mux](ResponseWriter& w, Request& r) {
    if (r.Url.Path == "/proto") return (void)w.Write(r.Proto);
    mux->ServeHTTP(w, r);
  });
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // "" = not looked at
    bool keeps;        // the connection serves the next request
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      // HTTP/1.0 knows no transfer codings: whatever framed the body on the way may have seen
      // another request in it.
      {"HTTP/1.0 with a transfer coding", "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked, 200, "abc",
       false},
      {"HTTP/1.1 with a transfer coding", "POST /echo HTTP/1.1\r\nHost: t\r\n" + chunked, 200, "abc", true},
      {"HTTP/1.0 with a length", "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc", 200,
       "abc", true},
      {"host with a space", "GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "400 Bad Request: malformed Host header",
       false},
      {"host with a slash and brackets", "GET /hello HTTP/1.1\r\nHost: x/<y>\r\n\r\n", 400, "", false},
      {"host with quotes", "GET /hello HTTP/1.1\r\nHost: \"h\"\r\n\r\n", 400, "", false},
      {"host with bytes past ASCII", "GET /hello HTTP/1.1\r\nHost: \x80\xff.example\r\n\r\n", 400, "", false},
      {"host: name and port", "GET /hello HTTP/1.1\r\nHost: a-b_c~.example:8080\r\n\r\n", 200, "hello", true},
      {"host: IPv6 literal with a zone", "GET /hello HTTP/1.1\r\nHost: [fe80::1%25eth0]:80\r\n\r\n", 200, "hello", true},
      {"host: empty", "GET /hello HTTP/1.1\r\nHost: \r\n\r\n", 200, "hello", true},
      // A later minor version is compatible with 1.1; a later major one is not.
      {"HTTP/1.2", "GET /proto HTTP/1.2\r\nHost: t\r\n\r\n", 200, "HTTP/1.2", true},
      {"HTTP/1.9 with a body", "POST /echo HTTP/1.9\r\nHost: t\r\nContent-Length: 2\r\n\r\nok", 200, "ok", true},
      {"HTTP/2.0", "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n", 505, "", false},
      {"HTTP/3.1", "GET /hello HTTP/3.1\r\nHost: t\r\n\r\n", 505, "", false},
      {"HTTP/0.9 written with a version", "GET /hello HTTP/0.9\r\n\r\n", 505, "", false},
      // An HTTP/0.9 request is its line alone: no head's end will come after it.
      {"HTTP/0.9", "GET /\r\n", 400, "", false},
      {"line without a version", "GET /hello \r\n", 400, "", false},
      {"line with a method alone", "GET\r\n", 400, "", false},
      // OPTIONS * asks about the server, not a resource; other methods with * do not.
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 200, "", true},
      {"OPTIONS * with a body", "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200, "", true},
      {"GET *", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400, "", false},
      {"OPTIONS on a path", "OPTIONS /hello HTTP/1.1\r\nHost: t\r\n\r\n", 200, "hello", true},
      // Leading zeros add nothing to a length.
      {"length with leading zeros", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 00000000000000000000003\r\n\r\nabc",
       200, "abc", true},
      {"length 2^63 behind zeros",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0009223372036854775808\r\n\r\n", 400, "", false},
      {"length zero in zeros", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 000000000000000000000\r\n\r\n", 200, "",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.Addr());
    // Sent with the request, so that an answer to it would come whether or not the server
    // waits for the first request to be answered.
    c.Send(tc.request + get("/hello"));
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status);
    if (!tc.body.empty()) {
      EXPECT_EQ(r.body, tc.body);
    }
    if (tc.status == 200 && tc.request.starts_with("OPTIONS *")) {
      EXPECT_EQ(r.header["content-length"], "0");
      EXPECT_EQ(r.body, "");
    }
    if (tc.keeps) {
      EXPECT_FALSE(r.header.count("connection") && r.header["connection"] == "close");
      EXPECT_EQ(c.Read().body, "hello");
    } else {
      EXPECT_EQ(r.header["connection"], "close");
      EXPECT_TRUE(c.AtEOF());
    }
  }
}

// A request line that can never be served is answered as soon as it is whole, with the rest
// of the head still to come (or, for HTTP/0.9, never to come).
TEST(ServerTest, HopelessRequestLineIsAnsweredAtOnce) {
  LoopbackServer s(routes);
  for (std::string line : {"GET /\r\n", "GET / HTTP/2.0\r\nHost: t\r\n", "NONSENSE\r\nX-A: b\r\n"}) {
    SCOPED_TRACE(line);
    Client c(s.Addr());
    c.Send(line);  // no blank line follows: the answer must not wait for one
    auto r = c.Read();
    EXPECT_EQ(r.status, line.find("2.0") != std::string::npos ? 505 : 400);
    EXPECT_TRUE(c.AtEOF());
  }
}

TEST(ServerTest, PanicIsConfinedToItsConnection) {
  LoopbackServer s(routes);
  Client other(s.Addr());
  other.Send(get("/hello"));
  EXPECT_EQ(other.Read().body, "hello");

  ::testing::internal::CaptureStderr();
  Client c(s.Addr());
  c.Send(get("/panic"));
  EXPECT_TRUE(c.AtEOF());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("http: panic serving 127.0.0.1:", 0), 0u) << err;
  EXPECT_NE(err.find(": boom\n"), std::string::npos) << err;
  EXPECT_GT(err.size(), err.find(": boom\n") + 7) << "no stack trace";

  other.Send(get("/cl"));
  EXPECT_EQ(other.Read().body, "xyz");
}

TEST(ServerTest, SendFileWithCorkedHeader) {
  std::string content;
  for (int i = 0; i < 300000; i++) content += static_cast<char>('a' + i % 26);
  TempFile file(content);
  LoopbackServer s(routes);
  Client c(s.Addr());
  c.Send(get("/sendfile?" + file.Path()));
  auto r = c.Read();
  EXPECT_EQ(r.header["content-length"], std::to_string(content.size()));
  EXPECT_TRUE(r.body == content);
  c.Send(get("/cl"));
  EXPECT_EQ(c.Read().body, "xyz");
}

// A client that resets the connection in the middle of a large answer ends that connection
// only: the write that meets the reset must not take the process down (SIGPIPE).
TEST(ServerTest, ResetDuringLargeAnswerKeepsServing) {
  std::string content(1 << 20, 'r');
  TempFile file(content);
  LoopbackServer s([&](ResponseWriter& w, Request& r) {
    if (r.Url.Path == "/sendfile") return routes(w, r);
    std::string chunk(64 * 1024, 'w');
    for (int i = 0; i < 16; i++)
      if (w.Write(chunk).second) return;
  });
  for (std::string target : {"/sendfile?" + file.Path(), std::string("/written")}) {
    SCOPED_TRACE(target);
    // Wine leaves a file send that meets the reset pending for good, even through the close
    // of its socket (which on Windows ends every pending operation): the server's Close
    // would wait for it forever.
    if (target.starts_with("/sendfile") && os::testing::RunsUnderWine()) continue;
    for (int i = 0; i < 150; i++) {
      Client c(s.Addr());
      c.Send(get(target));
      ASSERT_TRUE(c.Need(4096));
      c.ResetOnClose();
    }
  }
  Client c(s.Addr());
  c.Send(get("/sendfile?" + file.Path()));
  EXPECT_EQ(c.Read().body.size(), content.size());
}

// A client that resets before its connection is even accepted is that client's loss: the
// accept that reports it must not stop the server (Windows reports such a client through
// the accept itself, with codes of its own).
TEST(ServerTest, ResetBeforeAcceptKeepsServing) {
  LoopbackServer s(routes);
  for (int i = 0; i < 300; i++) {
    Client c(s.Addr());
    if (i % 2) c.Send(get("/cl"));
    c.ResetOnClose();
  }
  Client c(s.Addr());
  c.Send(get("/cl"));
  EXPECT_EQ(c.Read().body, "xyz");
}

// An error answer sent while the client is still sending is read by the client, not lost
// to a reset: the server reads (and drops) what follows for a while before it closes.
TEST(ServerTest, ErrorAnswerSurvivesUnreadInput) {
  LoopbackServer s([](ResponseWriter& w, Request&) { HttpError(w, "too large", 413); });
  struct Case {
    std::string name, head;
    int status;
  };
  const std::vector<Case> cases = {
      {"body the handler never reads", "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4000000\r\n\r\n", 413},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: ", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.Addr());
    std::thread sender([&] {
      c.Send(tc.head);
      c.Send(std::string(4000000, 'u'));
    });
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header["connection"], "close");
    sender.join();
  }
}

// Limits on what a client may take its time over. Each case runs a server with one limit
// set short and a client that overstays it: the connection is closed, and a client that
// keeps within the limits is served all along.
TEST(ServerTest, TimeLimitsCloseOverstayingConnections) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::function<void(Server&)> set;
    std::string send;  // what the slow client sends before going quiet
    bool answered;     // it gets an answer before the close
  };
  const std::vector<Case> cases = {
      {"header", [](Server& s) { s.ReadHeaderTimeout = milliseconds(300); }, "GET /hello HTTP/1.1\r\nHost: t\r\n", false},
      {"header, started but never sent", [](Server& s) { s.ReadHeaderTimeout = milliseconds(300); }, "G", false},
      {"header, nothing ever sent", [](Server& s) { s.ReadHeaderTimeout = milliseconds(300); }, "", false},
      {"header behind an answered request", [](Server& s) { s.ReadHeaderTimeout = milliseconds(300); },
       get("/hello") + "GET /hello HTTP/1.1\r\n", true},
      {"the rest of a body the handler left, skipped to reach the next request",
       [](Server& s) { s.ReadHeaderTimeout = milliseconds(300); },
       "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345", true},
      {"read", [](Server& s) { s.ReadTimeout = milliseconds(300); },
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345", false},
      {"a body the handler waits for", [](Server& s) { s.BodyStallTimeout = milliseconds(300); },
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345", false},
      {"a chunked body the handler waits for", [](Server& s) { s.BodyStallTimeout = milliseconds(300); },
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n", false},
      {"idle", [](Server& s) { s.IdleTimeout = milliseconds(300); }, get("/hello"), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackServer s(routes, tc.set);
    Client slow(s.Addr());
    slow.Send(tc.send);
    auto start = std::chrono::steady_clock::now();
    if (tc.answered) {
      EXPECT_EQ(slow.Read().body, "hello");
    }
    EXPECT_TRUE(slow.AtEOF());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    Client quick(s.Addr());
    quick.Send(get("/hello"));
    EXPECT_EQ(quick.Read().body, "hello");
    EXPECT_EQ(s.Stop().Text(), "http: Server closed");
  }
}

// Off by default: an idle keep-alive connection and a slow body are left alone.
TEST(ServerTest, NoTimeLimitsByDefault) {
  Server srv;
  EXPECT_EQ(srv.ReadTimeout.count(), 0);
  EXPECT_EQ(srv.WriteTimeout.count(), 0);
  EXPECT_EQ(srv.IdleTimeout.count(), 0);
  EXPECT_EQ(srv.MaxConns, 0);
  EXPECT_EQ(srv.ReadHeaderTimeout, std::chrono::seconds(60));
  EXPECT_EQ(srv.TLSHandshakeTimeout, std::chrono::seconds(30));
  EXPECT_EQ(srv.WriteStallTimeout, std::chrono::seconds(60));
  EXPECT_EQ(srv.BodyStallTimeout, std::chrono::seconds(60));
}

// The body stall limit times each wait, not the body: a client that sends its body a byte at
// a time, each well within the limit, is served however long the whole takes.
TEST(ServerTest, BodyStallTimeoutSparesASlowSender) {
  LoopbackServer s(routes, [](Server& srv) { srv.BodyStallTimeout = std::chrono::milliseconds(300); });
  Client c(s.Addr());
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
  for (char b : std::string("0123456789")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.Send(std::string(1, b));
  }
  EXPECT_EQ(c.Read().body, "0123456789");
}

TEST(ServerTest, WriteTimeoutClosesAReaderThatStopped) {
  std::promise<Error> written;
  LoopbackServer s(
      [&](ResponseWriter& w, Request&) {
        std::string chunk(1 << 20, 'z');
        Error err;
        for (int i = 0; i < 64 && !err; i++) err = w.Write(chunk).second;
        written.set_value(err);
      },
      [](Server& srv) { srv.WriteTimeout = std::chrono::milliseconds(300); });
  Client c(s.Addr());
  c.Send(get("/"));  // and never reads the answer
  auto f = written.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "64 MiB written to a client that reads nothing";
  s.Stop();
}

// An answer that waits the stall limit for a client to make room is cut off, and its
// connection reset; a client that reads on steadily is served whole. Both ways an answer
// leaves: written by the handler, and a file sent as it is.
TEST(ServerTest, WriteStallTimeoutClosesAReaderThatStopped) {
  constexpr size_t kSize = 16 << 20;
  TempFile file(std::string(kSize, 'f'));
  LoopbackServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Url.Path == "/sendfile") return routes(w, r);
        w.Header().Set("Content-Length", std::to_string(kSize));
        std::string chunk(1 << 20, 'w');
        for (size_t i = 0; i < kSize / chunk.size(); i++)
          if (w.Write(chunk).second) return;
      },
      // A second: long enough that a loaded sanitizer run does not starve the slow reader
      // below past it, short of its 2.5 s of reading.
      [](Server& srv) { srv.WriteStallTimeout = std::chrono::milliseconds(1000); });
  for (std::string target : {std::string("/written"), "/sendfile?" + file.Path()}) {
    SCOPED_TRACE(target);
    Client stopped(s.Addr());
    stopped.Send(get(target));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stopped.Read(/*head=*/true);
    EXPECT_LT(stopped.Skip(kSize), kSize) << "the whole answer came to a client that stopped reading";
    // Wine closes in order whatever the socket's linger setting says.
    if (!os::testing::RunsUnderWine()) {
      EXPECT_TRUE(stopped.WasReset()) << "closed in order, which keeps what is queued for the client";
    }

    Client steady(s.Addr());
    steady.Send(get(target));
    steady.Read(/*head=*/true);
    size_t got = 0;
    for (size_t k = 1; k > 0 && got < kSize; got += k) {
      k = steady.Skip(std::min<size_t>(512 << 10, kSize - got));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(got, kSize);

#ifdef __linux__
    // Slower than the system's wake-ups for room to write (it wakes a writer only once half
    // of what waits unsent has gone), but taking bytes all along: the limit runs on.
    Client slow(s.Addr());
    slow.Send(get(target));
    slow.Read(/*head=*/true);
    size_t slowGot = 0;
    for (int i = 0; i < 25; i++) {
      slowGot += slow.Skip(32 << 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(slowGot, size_t{25} * (32 << 10)) << "cut off while it was reading";
#endif
  }
}

TEST(ServerTest, NoStallLimitWhenTurnedOff) {
  LoopbackServer s(
      [&](ResponseWriter& w, Request&) {
        std::string chunk(1 << 20, 'w');
        for (int i = 0; i < 16; i++)
          if (w.Write(chunk).second) return;
      },
      [](Server& srv) { srv.WriteStallTimeout = std::chrono::milliseconds(0); });
  Client c(s.Addr());
  c.Send(get("/"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(c.Read().body.size(), size_t{16} << 20);
}

#ifdef __linux__
// A client that pipelines requests and reads none of the answers: what the server writes for
// it, to sit unsent in the kernel, stays near a megabyte instead of growing with the socket
// buffer to several.
TEST(ServerTest, UnreadAnswersPinLittleKernelMemory) {
  std::atomic<int> started{0};
  LoopbackServer s([&](ResponseWriter& w, Request&) {
    started++;  // the answer before this one has been written whole
    w.Write(std::string(64 << 10, 'p'));
  });
  Client c(s.Addr());
  std::string reqs;
  for (int i = 0; i < 200; i++) reqs += get("/");
  c.Send(reqs);
  int last = -1;
  for (int i = 0; i < 50 && started.load() != last; i++) {
    last = started.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(started.load(), 2);
  EXPECT_LE(started.load(), 32) << "answers of 64 KiB written to a client that reads none";
}

// A case of the test below: four connections held (idle, or partway through a request's
// head or body: what they send and then stop), then every descriptor taken, then a new client.
void idleGiveWay(const std::string& partial) {
  LoopbackServer s(routes);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; i++) {
    idle.push_back(std::make_unique<Client>(s.Addr()));
    if (!partial.empty()) {
      idle.back()->Send(partial);
    } else {
      idle.back()->Send(get("/cl"));
      EXPECT_EQ(idle.back()->Read().body, "xyz");
    }
  }
  if (!partial.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // their bytes taken
  // Under UBSan the first virtual call on an object of a given class is checked with a pipe
  // of the sanitizer's own, which cannot be made once every descriptor is taken: the check
  // then fails. The handlers cut off below make the text of a socket error, so one is made
  // here first.
  EXPECT_FALSE(boost::system::error_code(EPIPE, boost::system::system_category()).message().empty());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // All descriptors but one taken: a limit just above the highest in use, every hole below it
  // filled. The new client's socket takes the last, which leaves none to accept it with.
  rlim_t highest = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max<rlim_t>(highest, std::stoul(e.path().filename().string()));
  rlimit low{highest + 2, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  std::string body;
  std::exception_ptr failed;
  try {
    Client fresh(s.Addr());
    fresh.Send(get("/cl"));
    body = fresh.Read().body;
  } catch (...) {
    failed = std::current_exception();  // its text is a virtual call: see above
  }
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      body = e.what();
    }
  }
  EXPECT_EQ(body, "xyz");
  EXPECT_TRUE(idle.front()->AtEOF()) << "the connection waiting longest is closed";
}

// With every descriptor taken, the connections that have waited longest give way to a new
// client, which would otherwise wait in the listen queue for as long as they are held: those
// idle between requests, and those that trickle a head, or a body that a handler waits for.
TEST(ServerTest, IdleConnectionsGiveWayWhenDescriptorsRunOut) {
  const std::pair<const char*, std::string> cases[] = {
      {"idle between requests", ""},
      {"partway through a head", "GET /cl HTTP/1.1\r\nHost: x\r\n"},
      {"partway through a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"},
  };
  for (const auto& [name, partial] : cases) {
    SCOPED_TRACE(name);
    idleGiveWay(partial);
  }
}
#endif

// With a cap on open connections, one over it waits (in the listen queue) until another
// closes, and is then served.
TEST(ServerTest, MaxConnsHoldsBackTheRest) {
  LoopbackServer s(routes, [](Server& srv) { srv.MaxConns = 2; });
  auto a = std::make_unique<Client>(s.Addr());
  Client b(s.Addr());
  a->Send(get("/hello"));
  b.Send(get("/hello"));
  EXPECT_EQ(a->Read().body, "hello");
  EXPECT_EQ(b.Read().body, "hello");
  std::atomic<bool> answered{false};
  std::thread third([&] {
    Client c(s.Addr());
    c.Send(get("/hello"));
    if (c.Read().body == "hello") answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered) << "served past the cap";
  a.reset();  // one closes: the third is let in
  third.join();
  EXPECT_TRUE(answered);
  s.Stop();
}

// Where new connections go: the first thread with room, counting what was placed on it since
// it was last measured; with none, the least busy.
TEST(ServerBalance, PlacesOnTheFirstThreadWithRoom) {
  using internal::ThreadLoad;
  struct Case {
    const char* name;
    std::vector<ThreadLoad> threads;
    double perConn;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"all idle: the first", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 0},
      {"first busy: the next", {{0.7, 0, 10}, {0.1, 0, 10}, {0, 0, 0}}, 0.01, 1},
      {"placed since count", {{0.2, 30, 10}, {0.3, 0, 10}}, 0.02, 1},
      {"all busy: the least", {{0.9, 0, 5}, {0.7, 0, 5}, {0.8, 0, 5}}, 0.01, 1},
      {"a tie goes to fewer connections", {{0.9, 0, 8}, {0.9, 0, 3}}, 0.01, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::placeConnection(c.threads, c.perConn), c.want);
  }
}

// A burst after an idle spell (none open at the last measure) is placed by what the last
// clients cost, a whole thread's worth on each thread, so that a load test's next round
// starts spread while a lone client's connections that fit one thread still share it.
TEST(ServerBalance, ABurstAfterAnIdleSpellGetsAThreadsWorthOnEach) {
  struct Case {
    const char* name;
    double busyPerConn, servedPerConn;
    int conns;
    std::vector<int> want;  // placed on each of four threads
  };
  const std::vector<Case> cases = {
      {"nothing known yet: the first thread", 0, 0, 256, {256, 0, 0, 0}},
      {"a round of a load test", 0, 0.012, 256, {84, 84, 84, 4}},
      {"a lone client that fits one thread", 0, 0.012, 64, {64, 0, 0, 0}},
      {"with some open, the last measure's figure", 0.011, 0.05, 100, {55, 45, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<internal::ThreadLoad> threads(4);
    std::vector<int> got(4);
    for (int k = 0; k < c.conns; k++) {
      const size_t i = internal::placeConnection(threads, internal::placingPerConn(c.busyPerConn, c.servedPerConn));
      threads[i].placed++;
      threads[i].conns++;
      got[i]++;
    }
    EXPECT_EQ(got, c.want);
  }
}

// What the next burst is placed by: the most a connection cost of late, fading, from measures
// whose clients stayed.
TEST(ServerBalance, TheServedFigureComesFromMeasuresWhoseClientsStayed) {
  struct Case {
    const char* name;
    double served, busyPerConn;
    int open, openBefore;
    bool answered;
    double want;
  };
  const std::vector<Case> cases = {
      {"a steady measure that cost more", 0.010, 0.015, 64, 64, true, 0.015},
      {"one that cost less fades the figure", 0.010, 0.005, 64, 62, true, 0.009},
      {"clients leaving: each left looks dearer", 0.015, 0.034, 30, 64, true, 0.015},
      {"clients coming", 0.015, 0.002, 64, 10, true, 0.015},
      {"none open", 0.015, 0, 0, 64, true, 0.015},
      {"no answers", 0.015, 0.001, 64, 64, false, 0.015},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(internal::nextServedPerConn(c.served, c.busyPerConn, c.open, c.openBefore, c.answered), c.want);
  }
}

// How many connections a busy thread asks to leave: none unless it stayed busy while another
// thread idles; never its last one.
TEST(ServerBalance, OnlyAThreadThatStaysBusyLetsConnectionsGo) {
  using internal::ThreadLoad;
  auto t = [](double busy, size_t conns, int hot) { return ThreadLoad{busy, 0, conns, hot}; };
  struct Case {
    const char* name;
    std::vector<ThreadLoad> threads;
    int want;
  };
  const std::vector<Case> cases = {
      {"one busy measure is a burst", {t(0.99, 64, 1), t(0, 0, 0)}, 0},
      {"saturated: half", {t(0.99, 64, 2), t(0, 0, 0)}, 32},
      {"busy: down to where placing stops", {t(0.9, 30, 3), t(0.2, 10, 0)}, 10},
      {"no thread to go to", {t(0.99, 64, 5), t(0.6, 10, 0)}, 0},
      {"a lone connection stays", {t(1, 1, 5), t(0, 0, 0)}, 0},
      {"two: one goes", {t(1, 2, 5), t(0, 0, 0)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::connectionsToMove(c.threads, 0), c.want);
  }
}

// A move is judged by the answers per second after it: one that pays stays, one that does
// not is undone (the connections that came to other threads leave them and are placed back)
// and holds off further moves, until the load changes. The gain asked of a move is less
// where more threads were busy before it.
TEST(ServerBalance, AMoveThatDoesNotPayIsUndone) {
  static_assert(internal::kJudgeMeasures == 3, "the cases below judge a move after four measures");
  constexpr int64_t kStep = internal::kBalanceEveryNs;
  struct Measure {
    double rate;
    double busy;  // the threads' busyness added up
    int open;
    std::vector<int> wanted;  // what connectionsToMove says of each thread
    std::vector<int> want;    // what the threads are asked for (-1: left as it is)
    int placed = 0;           // new connections placed on thread 1 after the measure
    bool saturated = false;   // a thread that would let connections go is saturated
  };
  struct Case {
    const char* name;
    std::vector<Measure> measures;
    int wantBack;  // how many are placed back on thread 0, then and after (none once a hold ended)
  };
  const std::vector<int> none{0, 0}, moveHalf{32, 0}, keep{-1, -1};
  const std::vector<Case> cases = {
      {"a move that pays stays, and the next may follow",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32},
        {120, 1, 64, none, keep},
        {180, 1.5, 64, none, keep},
        {190, 1.5, 64, none, keep},
        {190, 1.5, 64, none, keep},
        {190, 1.5, 64, moveHalf, moveHalf}},
       0},
      {"a move that does not pay is undone, and holds off the next",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32},
        {90, 1, 64, none, keep},
        {95, 1.1, 64, none, keep},
        {105, 1.1, 64, none, keep},
        {100, 1.1, 64, none, {0, 32}},
        {100, 1, 64, moveHalf, keep}},
       32},
      {"with four threads' worth of work a smaller gain pays",
       {{100, 4, 256, none, none},
        {100, 4, 256, moveHalf, moveHalf, 32},
        {100, 4, 256, none, keep},
        {105, 4.5, 256, none, keep},
        {105, 4.5, 256, none, keep},
        {105, 4.5, 256, none, keep},
        {105, 4.5, 256, moveHalf, moveHalf}},
       0},
      {"a move off a saturated thread that costs little stays without a gain",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32, true},
        {90, 1, 64, none, keep},
        {97, 1.05, 64, none, keep},
        {96, 1.05, 64, none, keep},
        {97, 1.05, 64, none, keep},
        {97, 1.05, 64, moveHalf, moveHalf}},
       0},
      {"but not one that adds only wake-ups: no gain, a fifth more busyness an answer",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32, true},
        {98, 1.2, 64, none, keep},
        {99, 1.2, 64, none, keep},
        {98, 1.2, 64, none, keep},
        {98, 1.2, 64, none, {0, 32}}},
       32},
      {"it is judged by the rate it settles to, as its clients' new connections warm up",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32, true},
        {70, 1, 64, none, keep},
        {70, 1.2, 64, none, keep},
        {90, 1.3, 64, none, keep},
        {115, 1.4, 64, none, keep},
        {115, 1.4, 64, moveHalf, moveHalf}},
       0},
      {"but not when it costs answers",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32, true},
        {90, 1, 64, none, keep},
        {90, 1.2, 64, none, keep},
        {92, 1.2, 64, none, keep},
        {91, 1.2, 64, none, {0, 32}}},
       32},
      {"on one thread's worth the same gain does not",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32},
        {100, 1, 64, none, keep},
        {105, 1.2, 64, none, keep},
        {105, 1.2, 64, none, keep},
        {105, 1.2, 64, none, {0, 32}}},
       32},
      {"an undo asks back only what came",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 10},
        {90, 1, 64, none, keep},
        {95, 1, 64, none, keep},
        {95, 1, 64, none, keep},
        {95, 1, 64, none, {0, 10}}},
       10},
      {"a move whose clients left meanwhile is neither kept nor undone",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32, true},
        {90, 1, 64, none, keep},
        {40, 0.4, 0, none, none},
        {0, 0, 0, none, none},
        {10, 0.1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf}},
       0},
      {"the hold ends when the number of connections changes",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32},
        {90, 1, 64, none, keep},
        {95, 1, 64, none, keep},
        {95, 1, 64, none, keep},
        {95, 1, 64, none, {0, 32}},
        {95, 1, 64, moveHalf, keep},
        {300, 1, 256, moveHalf, moveHalf}},
       0},
      {"or when new clients came in the place of old ones",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32},
        {90, 1, 64, none, keep},
        {95, 1, 64, none, keep},
        {95, 1, 64, none, keep},
        {95, 1, 64, none, {0, 32}, 32 + 17},  // 32 placed back, then 17 new
        {95, 1, 64, moveHalf, moveHalf}},
       32},
      {"but not for those placed back and a few new",
       {{100, 1, 64, none, none},
        {100, 1, 64, moveHalf, moveHalf, 32},
        {90, 1, 64, none, keep},
        {95, 1, 64, none, keep},
        {95, 1, 64, none, keep},
        {95, 1, 64, none, {0, 32}, 32 + 16},
        {140, 1, 64, moveHalf, keep}},
       32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::MoveJudge j(2);
    int64_t now = kStep;
    int back = 0;
    for (size_t m = 0; m < c.measures.size(); m++) {
      SCOPED_TRACE("measure " + std::to_string(m));
      const auto& x = c.measures[m];
      std::vector<int> leave = x.wanted;
      j.measure(now, x.rate, x.busy, x.open, leave, x.saturated);
      EXPECT_EQ(leave, x.want);
      for (int k = 0; k < x.placed; k++) {
        const int to = j.placeBack();
        if (to == 0) back++;
        j.placed(to >= 0 ? static_cast<size_t>(to) : 1);
      }
      now += kStep;
    }
    while (j.placeBack() == 0) back++;
    EXPECT_EQ(back, c.wantBack);
    EXPECT_EQ(j.placeBack(), -1);
  }
}

// Holds grow after each move in a row that does not pay, and a move is tried again after one.
TEST(ServerBalance, HoldsGrowAfterMovesThatDoNotPay) {
  internal::MoveJudge j(2);
  int64_t now = 0;
  auto step = [&](double rate, std::vector<int> leave) {
    now += internal::kBalanceEveryNs;
    j.measure(now, rate, 1.0, 64, leave);
    return leave;
  };
  step(100, {0, 0});
  ASSERT_EQ(step(100, {32, 0}), (std::vector<int>{32, 0})) << "a move is tried";
  int64_t lastHold = 0;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    for (int k = 0; k < internal::kJudgeMeasures + 1; k++) step(95, {0, 0});  // it does not pay
    ASSERT_TRUE(j.holding());
    const int64_t from = now;
    while (step(100, {32, 0}) != std::vector<int>{32, 0}) ASSERT_LT(now - from, internal::kHoldMaxNs * 2);
    const int64_t hold = now - from;
    EXPECT_GE(hold, internal::kHoldFirstNs);
    EXPECT_GT(hold, lastHold);
    lastHold = hold;
  }
}

// Connections that come together share a thread; when their work keeps that thread busy while
// another idles, some are told to close after an answer, given whole, and their clients
// come back on the idle thread.
TEST(ServerBalance, BusyThreadsConnectionsMoveToAnIdleOne) {
  // Steps shorter than one that marks its thread as stuck, so that the thread is busy from
  // the number of requests and a move most often spreads the work. On a loaded machine a
  // step can still outlast that bound, and its thread then sends new connections elsewhere
  // itself: the work must spread either way, with every answer whole. Under Wine such short
  // requests cannot keep a thread busy (its server takes most of the time), so there the
  // steps are long.
#ifdef _WIN32
  constexpr auto kSpin = std::chrono::milliseconds(10);
  constexpr int kClients = 4;
#else
  constexpr auto kSpin = std::chrono::microseconds(800);
  constexpr int kClients = 8;
#endif
  std::mutex m;
  std::set<std::thread::id> threads;
  LoopbackServer s(
      [&](ResponseWriter& w, Request&) {
        {
          std::lock_guard l(m);
          threads.insert(std::this_thread::get_id());
        }
        const auto until = std::chrono::steady_clock::now() + kSpin;
        volatile unsigned sink = 0;
        while (std::chrono::steady_clock::now() < until) sink = sink + 1;
        w.Write("done");
      },
      [](Server& srv) { srv.IoThreads = 2; });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; i++) clients.push_back(std::make_unique<Client>(s.Addr()));
  std::atomic<int> closes{0}, bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> loops;
  for (auto& c : clients) {
    loops.emplace_back([&, c = c.get()]() mutable {
      std::unique_ptr<Client> again;
      Client* cur = c;
      // Busy is a thread's processor time: on a machine loaded by other tests it can take a
      // while for the thread to get a whole core for two measures in a row.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!stop && std::chrono::steady_clock::now() < deadline) {
        cur->Send(get("/"));
        auto r = cur->Read();
        if (r.status != 200 || r.body != "done") bad++;
        if (r.header["connection"] == "close") {
          closes++;
          if (!cur->AtEOF() || cur->WasReset()) bad++;
          again = std::make_unique<Client>(s.Addr());
          cur = again.get();
        }
        std::lock_guard l(m);
        if (threads.size() == 2) stop = true;
      }
    });
  }
  for (auto& l : loops) l.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(threads.size(), 2u) << "the work stayed on one thread";
}

TEST(ServerTest, CloseWhileServing) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseF = release.get_future().share();
  LoopbackServer s([&](ResponseWriter& w, Request& r) {
    if (r.Url.Path == "/slow") {
      std::string body;
      // Blocks in a body read (suspending the task) until Close ends the connection.
      entered.set_value();
      Error err = ReadAll(*r.Body, &body);
      (void)err;
      return;
    }
    w.Write("ok");
  });
  Client idle(s.Addr());
  idle.Send(get("/"));
  EXPECT_EQ(idle.Read().body, "ok");
  Client busy(s.Addr());
  busy.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npartial");
  os::testing::WaitFor(entered.get_future(), "the handler to start reading the body");
  Error err = s.Stop();
  EXPECT_EQ(err.Text(), "http: Server closed");
  EXPECT_TRUE(idle.AtEOF());
  EXPECT_TRUE(busy.AtEOF());
}

TEST(ServerTest, CloseBeforeServe) {
  Server srv;
  srv.Close();
  auto [l, err] = Listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err);
  EXPECT_EQ(srv.Serve(l).Text(), "http: Server closed");
  srv.Addr = "127.0.0.1:0";
  EXPECT_EQ(srv.ListenAndServe().Text(), "http: Server closed");
}

TEST(ServerTest, ListenErrors) {
  auto [l, err] = Listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err);
  std::string port = l->Addr().substr(l->Addr().rfind(':') + 1);
  struct Bad {
    std::string addr, text;
  };
  std::vector<Bad> cases = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {":70000", "listen tcp: address 70000: invalid port"},
      {":http", "listen tcp: address http: invalid port"},
      {"nocolon", "listen tcp: address nocolon: missing port in address"},
  };
  if (os::testing::LowPortsNeedPrivilege()) cases.push_back({"127.0.0.1:80", "listen tcp 127.0.0.1:80: bind: permission denied"});
  for (const auto& tc : cases) {
    auto [l2, err2] = Listen("tcp", tc.addr);
    EXPECT_EQ(err2.Text(), tc.text);
    EXPECT_EQ(l2, nullptr);
  }
  Server srv;
  srv.Addr = "127.0.0.1:" + port;
  EXPECT_EQ(srv.ListenAndServe().Text(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
}

TEST(ServerTest, ListenAllInterfacesTakesIPv4AndIPv6) {
  auto [l, err] = Listen("tcp", ":0");
  ASSERT_FALSE(err) << err;
  std::string port = l->Addr().substr(l->Addr().rfind(':') + 1);
  Server srv;
  srv.Handler = MakeHandler([](ResponseWriter& w, Request&) { w.Write("both"); });
  testing::ServeThread done(srv, l);
  Client c4("127.0.0.1:" + port);
  c4.Send(get("/"));
  EXPECT_EQ(c4.Read().body, "both");
  testing::LoopbackSocket v6(std::stoi(port), true);
  if (v6.Ok()) {  // where the machine has IPv6 loopback
    std::string req = get("/");
    ASSERT_EQ(v6.Send(req.data(), req.size()), static_cast<long>(req.size()));
    char buf[512];
    long n = v6.Recv(buf, sizeof buf);
    EXPECT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(std::max<long>(n, 0))).find("both"), std::string::npos);
  }
  srv.Close();
  EXPECT_EQ(done.get().Text(), "http: Server closed");
}

TEST(ServerTest, HijackedConnKeepsWritesWhole) {
  constexpr int kPerWriter = 300;
  constexpr size_t kBlock = 4000;
  LoopbackServer s([&](ResponseWriter& w, Request&) {
    auto [conn, err] = w.Hijack();
    ASSERT_FALSE(err);
    // Bytes the client sent behind the request come first.
    char buf[4];
    size_t got = 0;
    while (got < 4) {
      auto [n, rerr] = conn->Read(std::span(buf + got, 4 - got));
      ASSERT_FALSE(rerr);
      got += n;
    }
    ASSERT_EQ(std::string(buf, 4), "PING");
    ASSERT_FALSE(conn->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n"));
    // Two plain threads and this task write at once, whole blocks and blocks given in
    // pieces (more pieces than fit one small gather list, too). The task writes from its
    // own thread without the queue; the threads queue. The task must not wait for the
    // threads (that would block its io thread): the connection closes when the last of
    // them lets go of it.
    auto writer = [](std::shared_ptr<Conn> to, char letter) {
      std::string block(kBlock, letter);
      std::string_view whole = block;
      const std::string_view two[] = {whole.substr(0, 10), whole.substr(10)};
      std::vector<std::string_view> many;
      for (size_t off = 0; off < kBlock; off += 300) many.push_back(whole.substr(off, 300));
      for (int i = 0; i < kPerWriter; i++) {
        Error werr = i % 3 == 0   ? to->Write(whole)
                     : i % 3 == 1 ? to->Write(std::span<const std::string_view>(two))
                                  : to->Write(std::span<const std::string_view>(many));
        if (werr) return;
      }
    };
    RunDetached([=] { writer(conn, 'a'); });
    RunDetached([=] { writer(conn, 'b'); });
    writer(conn, 't');
  });
  Client c(s.Addr());
  c.Send(get("/ws") + "PING");
  EXPECT_EQ(c.Line(), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(c.Line(), "");
  std::map<char, int> counts;
  for (int i = 0; i < 3 * kPerWriter; i++) {
    std::string block = c.Take(kBlock);
    ASSERT_EQ(block, std::string(kBlock, block[0])) << "interleaved write";
    counts[block[0]]++;
  }
  EXPECT_EQ(counts['a'], kPerWriter);
  EXPECT_EQ(counts['b'], kPerWriter);
  EXPECT_EQ(counts['t'], kPerWriter);
  EXPECT_TRUE(c.AtEOF());
}

// Clients that each send most of a megabyte of request head and stall hold no more than the
// server's budget for large heads between them: heads that find it spent are refused at
// once, small requests are served all along, and once the stalled heads are gone a large
// head is served again.
TEST(ServerTest, LargeStalledHeadsShareOneBudget) {
  LoopbackServer s(routes, [](Server& srv) { srv.ReadHeaderTimeout = std::chrono::seconds(2); });
  const std::string part = "GET /cl HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000 << 10, 'p');
  // The budget holds 68 such heads in 1 MiB blocks. Heads grow side by side, and one refused
  // on its last doubling may have held 448 KiB while others grew: at worst 58 fit and 22 are
  // refused.
  constexpr int kClients = 80;
  std::vector<std::unique_ptr<Client>> big;
  for (int i = 0; i < kClients; i++) {
    big.push_back(std::make_unique<Client>(s.Addr()));
    big.back()->TrySend(part);
  }
  Client small(s.Addr());
  small.Send(get("/cl"));
  EXPECT_EQ(small.Read().body, "xyz");
  int refused = 0;
  for (auto& c : big) {
    std::string line;
    try {
      line = c->Line();
    } catch (const std::exception&) {
      // held until the head's time ran out, then closed without an answer
    }
    if (line.starts_with("HTTP/1.1 431 ")) refused++;
    else EXPECT_EQ(line, "");
  }
  EXPECT_GE(refused, 8) << "large heads held without a bound";
  EXPECT_LE(refused, 22) << "refused well within the budget";
  big.clear();
  // A closed head gives its share back as its connection ends, just after the client sees
  // the close: a moment's grace.
  std::string body;
  for (int i = 0; i < 10 && body != "xyz"; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client large(s.Addr());
    large.Send(part + "\r\n\r\n");
    body = large.Read().body;
  }
  EXPECT_EQ(body, "xyz") << "the budget was not given back";
}

// A peer that stops reading a taken-over connection fails whoever writes to it within the
// stall limit, from the connection's task or from a thread of its own, rather than holding
// them for as long as it stays connected; a peer that reads on, even in bursts, gets all.
TEST(ServerTest, HijackedConnWritesUnderStallLimit) {
  constexpr size_t kBlock = 64 << 10;
  constexpr int kBlocks = 128;  // each writer's: 8 MiB
  struct outcome {
    std::promise<int> task, thread;  // blocks each wrote before its first failure
  };
  auto current = std::make_shared<outcome>();
  LoopbackServer s(
      [&current](ResponseWriter& w, Request&) {
        auto [conn, err] = w.Hijack();
        ASSERT_FALSE(err);
        auto writer = [](std::shared_ptr<Conn> to) {
          const std::string block(kBlock, 'h');
          int i = 0;
          while (i < kBlocks && !to->Write(block)) i++;
          return i;
        };
        auto o = current;
        RunDetached([conn, o, writer] { o->thread.set_value(writer(conn)); });
        o->task.set_value(writer(conn));
      },
      [](Server& srv) { srv.WriteStallTimeout = std::chrono::milliseconds(500); });
  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "reads in bursts" : "stopped");
    auto o = current = std::make_shared<outcome>();
    Client c(s.Addr());
    c.Send(get("/ws"));
    size_t got = 0;
    if (reads) {
      for (size_t k = 1; k > 0 && got < 2 * kBlocks * kBlock; got += k) {
        k = c.Skip(512 << 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    auto task = o->task.get_future(), thread = o->thread.get_future();
    ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the task's write waits on";
    ASSERT_EQ(thread.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the thread's write waits on";
    if (reads) {
      EXPECT_EQ(task.get(), kBlocks);
      EXPECT_EQ(thread.get(), kBlocks);
      EXPECT_EQ(got, 2 * kBlocks * kBlock);
    } else {
      EXPECT_LT(task.get() + thread.get(), 2 * kBlocks);
    }
  }
}

}  // namespace
}  // namespace platform::http
