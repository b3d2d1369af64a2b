// Server::Shutdown against real loopback clients: what is under way finishes, what waits for
// a request goes at once, and what outstays the grace is cut.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "platform/http/serve_testing.hpp"
#include "platform/http/socket_testing.hpp"
#include "platform/os/wait_testing.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

int portOf(const std::string& hostport) { return std::stoi(hostport.substr(hostport.rfind(':') + 1)); }

// A blocking client that reads one answer at a time.
class Client {
 public:
  explicit Client(const std::string& addr) : sock_(portOf(addr), false, 20) {
    if (!sock_.Ok()) throw std::runtime_error("connect");
  }
  void Send(std::string_view s) { sock_.SendAll(s); }

  // The head, up to its blank line; empty at the end of the stream.
  std::string Head() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!more()) return "";
    const size_t end = buf_.find("\r\n\r\n") + 4;
    std::string h = buf_.substr(0, end);
    buf_.erase(0, end);
    return h;
  }
  // Up to n body bytes (fewer when the stream ends first).
  std::string Body(size_t n) {
    while (buf_.size() < n && more()) {
    }
    std::string b = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, b.size());
    return b;
  }
  // True when the server has ended the connection with nothing more to read.
  bool AtEOF() { return buf_.empty() && !more(); }

 private:
  bool more() {
    char tmp[65536];
    long k = sock_.Recv(tmp, sizeof tmp);
    if (k <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(k));
    return true;
  }
  testing::LoopbackSocket sock_;
  std::string buf_;
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

using os::testing::WaitFor;
using testing::LoopbackServer;

// Settings for a server on n io threads.
LoopbackServer::Settings ioThreads(int n) {
  return [n](Server& srv) { srv.IoThreads = n; };
}

constexpr size_t kBig = 8 << 20;

// A download under way when the shutdown begins, and an upload whose body only comes after
// it began, both get their whole answers; the shutdown waits for them, takes no new client,
// and ends without an error.
TEST(ShutdownTest, RequestsInProgressFinish) {
  LoopbackServer s(
      [](ResponseWriter& w, Request& r) {
        if (r.Url.Path == "/big") {
          w.Header().Set("Content-Length", std::to_string(kBig));
          const std::string piece(64 << 10, 'x');
          for (size_t sent = 0; sent < kBig; sent += piece.size())
            if (w.Write(piece).second) return;
          return;
        }
        std::string body;
        if (ReadAll(*r.Body, &body)) return;
        w.Write("got " + body);
      },
      ioThreads(2));
  Client down(s.Addr()), up(s.Addr());
  down.Send(get("/big"));
  const std::string downHead = down.Head();  // the answer has begun; the client reads no more yet
  ASSERT_NE(downHead.find("200 OK"), std::string::npos);
  up.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhe");

  auto shut = s.ShutdownLater(30s);
  EXPECT_EQ(shut.wait_for(300ms), std::future_status::timeout) << "returned with answers under way";
  EXPECT_FALSE(testing::LoopbackSocket(s.Port(), false, 5).Ok()) << "a new client was taken";

  up.Send("llo");
  const std::string upHead = up.Head();
  EXPECT_NE(upHead.find("Connection: close"), std::string::npos) << upHead;
  EXPECT_EQ(up.Body(9), "got hello");
  EXPECT_TRUE(up.AtEOF());
  EXPECT_EQ(down.Body(kBig).size(), kBig);
  EXPECT_TRUE(down.AtEOF());

  EXPECT_FALSE(WaitFor(shut, "the shutdown to end once the answers were done"));
  EXPECT_EQ(s.Result().Text(), "http: Server closed");
}

// Connections that wait for a request close at once, a kept-alive one and one that never
// asked alike, so that the shutdown need not wait out its grace for them.
TEST(ShutdownTest, IdleConnectionsCloseAtOnce) {
  LoopbackServer s([](ResponseWriter& w, Request&) { w.Write("ok"); }, ioThreads(2));
  Client kept(s.Addr());
  kept.Send(get("/"));
  ASSERT_NE(kept.Head().find("200 OK"), std::string::npos);
  ASSERT_EQ(kept.Body(2), "ok");
  Client silent(s.Addr());

  EXPECT_FALSE(s.Srv().Shutdown(60s));  // no error: everything ended before the grace ran out
  EXPECT_TRUE(kept.AtEOF());
  EXPECT_TRUE(silent.AtEOF());
  EXPECT_EQ(s.Result().Text(), "http: Server closed");
}

// A server whose one handler waits for a body that never comes, and the client it waits on,
// once the handler has begun.
struct StuckOnABody {
  StuckOnABody()
      : s(
            [this](ResponseWriter&, Request& r) {
              entered.set_value();
              std::string body;
              (void)ReadAll(*r.Body, &body);
            },
            ioThreads(2)),
        stuck(s.Addr()) {
    stuck.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npartial");
    WaitFor(entered.get_future(), "the handler to start");
  }
  std::promise<void> entered;
  LoopbackServer s;
  Client stuck;
};

// A handler that waits for a body that never comes outstays the grace: its connection is
// closed then, and the error says so.
TEST(ShutdownTest, HandlerThatNeverReturnsIsCutAfterTheGrace) {
  StuckOnABody t;
  LoopbackServer& s = t.s;
  Client& stuck = t.stuck;

  Error err = s.Srv().Shutdown(300ms);
  EXPECT_EQ(err.Text(), "http: Server shutdown: 1 connection still open after the grace of 300 ms, closed");
  EXPECT_TRUE(stuck.AtEOF());
  EXPECT_EQ(s.Result().Text(), "http: Server closed");
}

// Called from a handler, the wait does not hold the io thread: another request on the same
// (only) thread still finishes, while the caller's own connection outstays the grace.
TEST(ShutdownTest, FromAHandler) {
  Server* srv = nullptr;
  std::promise<void> slowEntered;
  std::promise<std::string> fromHandler;
  LoopbackServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Url.Path == "/stop") {
          fromHandler.set_value(srv->Shutdown(1500ms).Text());
          return;
        }
        slowEntered.set_value();
        std::string body;
        if (ReadAll(*r.Body, &body)) return;
        w.Write(body);
      },
      ioThreads(1));
  srv = &s.Srv();
  Client slow(s.Addr()), stopper(s.Addr());
  slow.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhe");
  WaitFor(slowEntered.get_future(), "the slow handler to start");
  stopper.Send(get("/stop"));
  std::this_thread::sleep_for(200ms);  // the shutdown has begun, on the thread both share
  slow.Send("llo");
  EXPECT_NE(slow.Head().find("200 OK"), std::string::npos);
  EXPECT_EQ(slow.Body(5), "hello");
  EXPECT_EQ(WaitFor(fromHandler.get_future(), "the shutdown called from a handler to end"),
            "http: Server shutdown: 1 connection still open after the grace of 1500 ms, closed");
  EXPECT_EQ(s.Result().Text(), "http: Server closed");
}

// Before serving, the serving call then refuses to start; a second call and a Close during
// the wait change nothing for the first.
TEST(ShutdownTest, RepeatedAndMixedWithClose) {
  {
    Server srv;
    EXPECT_FALSE(srv.Shutdown(100ms));
    auto [l, err] = Listen("tcp", "127.0.0.1:0");
    ASSERT_FALSE(err);
    EXPECT_EQ(srv.Serve(l).Text(), "http: Server closed");
  }
  StuckOnABody t;
  LoopbackServer& s = t.s;
  Client& stuck = t.stuck;
  auto first = s.ShutdownLater(30s);
  auto second = s.ShutdownLater(30s);
  std::this_thread::sleep_for(100ms);
  s.Srv().Close();  // cuts what is left at once: both waits end
  EXPECT_EQ(WaitFor(first, "the first shutdown to end at the Close").Text(),
            "http: Server shutdown: 1 connection still open when the server was closed");
  EXPECT_EQ(WaitFor(second, "the second shutdown to end at the Close").Text(),
            "http: Server shutdown: 1 connection still open when the server was closed");
  EXPECT_TRUE(stuck.AtEOF());
  EXPECT_EQ(s.Result().Text(), "http: Server closed");
  EXPECT_FALSE(s.Srv().Shutdown(100ms));  // nothing left to wait for
}

}  // namespace
}  // namespace platform::http
