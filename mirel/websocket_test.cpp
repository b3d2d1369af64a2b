// WebSocket routes end to end: a server record with one route per behaviour, a real
// WebSocket client, and what the hooks and callbacks saw.
#include "mirel/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "mirel/testing/httpclient.hpp"
#include "platform/http/serve_testing.hpp"
#include "platform/http/tls_testing.hpp"
#include "platform/os/testing.hpp"
#include "platform/websocket/client_testing.hpp"

namespace mirel {
namespace {

namespace ws = platform::websocket::testing;
using Lines = std::vector<std::string>;
using ws::RunClient;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const ws::ClientOptions kOrigin{.origin = "http://a.example", .subprotocols = {}};

// What the routes' callbacks saw, per route.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Lines> byRoute;
  void add(const std::string& route, const std::string& what) {
    std::lock_guard lock(mu);
    byRoute[route].push_back(what);
    cv.notify_all();
  }
  Lines take(const std::string& route) {
    std::lock_guard lock(mu);
    return std::exchange(byRoute[route], {});
  }
  // The error callback runs once the server's loop has seen the end, which may be after the
  // client has seen the close: waits (a few seconds at most) for an error line, then takes all.
  Lines takeAfterError(const std::string& route) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const std::string& l : byRoute[route])
        if (l.starts_with("error:")) return true;
      return false;
    });
    return std::exchange(byRoute[route], {});
  }
};

class WebsocketRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    events_ = new Events;
    m_ = NewMirel();
    auto onError = [](const std::string& route) {
      return [route](Websocket& ws) { events_->add(route, "error:" + ws.Error.Text()); };
    };
    auto echo = [](const std::shared_ptr<HttpContext>& c) { c->WS->Conn->SendBinary(c->WS->Read()); };
    auto originSeen = [](const std::string& route) {
      return [route](const platform::http::URL* u) {
        events_->add(route, u ? "origin:" + u->String() : "origin:none");
        return route != "/origin-both";
      };
    };

    HandleWebsocket(*m_, "/echo", echo, {.OnError = onError("/echo")});
    HandleWebsocket(*m_, "/origin-exact", echo, {.Origin = "http://a.example"});
    HandleWebsocket(*m_, "/origin-both", echo, {.Origin = "http://a.example", .OriginFunc = originSeen("/origin-both")});
    HandleWebsocket(*m_, "/origin-func", echo, {.OriginFunc = originSeen("/origin-func")});
    HandleWebsocket(*m_, "/limit16", echo, {.MaxPayloadBytes = 16, .OnError = onError("/limit16")});
    HandleWebsocket(*m_, "/limit-negative", echo, {.MaxPayloadBytes = -1, .OnError = onError("/limit-negative")});
    HandleWebsocket(
        *m_, "/length",
        [](const std::shared_ptr<HttpContext>& c) { c->WS->Conn->SendText(std::to_string(c->WS->Read().size())); },
        {.OnError = onError("/length")});
    HandleWebsocket(
        *m_, "/set-error",
        [](const std::shared_ptr<HttpContext>& c) {
          events_->add("/set-error", "message:" + c->WS->Read());
          if (c->WS->Read() == "stop") c->WS->Error = kettrin::Error("stopped by the hook");
        },
        {.OnError = onError("/set-error")});
    HandleWebsocket(
        *m_, "/close",
        [](const std::shared_ptr<HttpContext>& c) {
          events_->add("/close", "message:" + c->WS->Read());
          c->WS->Close();
        },
        {.OnError = onError("/close")});
    HandleWebsocket(
        *m_, "/fault", [](const std::shared_ptr<HttpContext>&) -> void { throw std::runtime_error("hook fault 7731"); },
        {.OnError = onError("/fault")});
    // Keeps every delivery's bytes without copying them, and on "check" says whether each
    // kept payload still holds what was delivered.
    HandleWebsocket(*m_, "/keep", [](const std::shared_ptr<HttpContext>& c) {
      static std::vector<std::pair<Payload, std::string>> kept;
      const Payload& p = c->WS->Read();
      if (p == "check") {
        std::string verdict = "kept " + std::to_string(kept.size()) + ":";
        for (const auto& [payload, want] : kept) verdict += payload.str() == want ? " same" : " changed";
        kept.clear();
        c->WS->Conn->SendText(verdict);
        return;
      }
      kept.emplace_back(p, p.str());
    });
    // Both hooks send big frames at once: every frame must arrive whole.
    HandleWebsocket(
        *m_, "/concurrent",
        [](const std::shared_ptr<HttpContext>& c) { c->WS->Conn->SendText(std::string(200000, 'm')); },
        {.OnOpen =
             [](const std::shared_ptr<HttpContext>& c) {
               for (int i = 0; i < 20; i++) c->WS->Conn->SendText(std::string(200000, 'o'));
             }});
    // The open hook reads the payload being delivered over and over while the loop delivers
    // frames, each of one repeated letter, and says whether every read was whole.
    HandleWebsocket(
        *m_, "/open-reads", [](const std::shared_ptr<HttpContext>&) {},
        {.OnOpen =
             [](const std::shared_ptr<HttpContext>& c) {
               const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
               bool whole = true;
               std::string s;
               while (s != "last" && std::chrono::steady_clock::now() < until) {
                 Payload p = c->WS->Read();
                 s = p.str();
                 if (s != "last") whole = whole && s.find_first_not_of(s.empty() ? ' ' : s[0]) == std::string::npos;
               }
               c->WS->Conn->SendText(std::string(whole ? "whole" : "torn") + (s == "last" ? ", saw last" : ", timed out"));
             }});
    HandleWebsocket(
        *m_, "/open-fault", echo,
        {.OnOpen = [](const std::shared_ptr<HttpContext>&) -> void { throw std::runtime_error("open fault 5150"); }});

    serving_ = new testing::Running(m_);
    const std::string addr = serving_->Addr();
    ASSERT_FALSE(addr.empty());
    base_ = "ws://" + addr;
  }
  static void TearDownTestSuite() {
    delete serving_;  // closed, and the start operation waited for
    serving_ = nullptr;
  }

  // Standard output, where the framework logger writes, goes to a file while this lives.
  struct CaptureStdout {
    std::string path;
    std::FILE* file;
    int saved;
    CaptureStdout() {
      path = testing::MakeTempDir("wsout-") + "/out";
      file = std::fopen(path.c_str(), "wb");
      std::fflush(stdout);
      saved = platform::os::testing::DupFd(platform::os::testing::kStdoutFd);
      platform::os::testing::Dup2Fd(fileno(file), platform::os::testing::kStdoutFd);
    }
    // Waits (bounded) until the text shows up, and returns the whole output.
    std::string waitFor(const std::string& text) {
      for (int i = 0; i < 1000; i++) {
        const std::string s = readFile(path);
        if (s.find(text) != std::string::npos) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return readFile(path);
    }
    ~CaptureStdout() {
      std::fflush(stdout);
      platform::os::testing::Dup2Fd(saved, platform::os::testing::kStdoutFd);
      platform::os::testing::CloseFd(saved);
      std::fclose(file);
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
    }
  };

  static inline std::shared_ptr<Mirel> m_;
  static inline testing::Running* serving_ = nullptr;
  static inline Events* events_ = nullptr;
  static inline std::string base_;
};

const std::string kAccepted = R"({"handshake": 101, "protocol": null})";
const std::string kClosed = R"({"closed": 1000, "reason": ""})";
const std::vector<ws::Step> kCloseSteps = {ws::Close()};

TEST_F(WebsocketRoutes, OriginPolicies) {
  struct Case {
    std::string route;
    std::string origin;  // "-" sends no Origin header
    bool accepted;
    Lines policySaw;
  };
  const Case cases[] = {
      {"/echo", "http://a.example", true, {}},
      {"/echo", "-", false, {}},
      {"/echo", "null", false, {}},
      {"/origin-exact", "http://a.example", true, {}},
      {"/origin-exact", "http://a.example:80", false, {}},
      {"/origin-exact", "http://a.example/", false, {}},
      {"/origin-exact", "HTTP://a.example", true, {}},  // the scheme is compared as formatted
      {"/origin-both", "http://a.example", false, {"origin:http://a.example"}},
      {"/origin-both", "http://b.example", false, {}},
      {"/origin-func", "null", false, {"origin:none"}},
      {"/origin-func", "https://c.example:8443/p?q", true, {"origin:https://c.example:8443/p?q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.origin);
    ws::ClientOptions opts;
    if (c.origin != "-") opts.origin = c.origin;
    const Lines got = RunClient(base_ + c.route, opts, kCloseSteps);
    if (c.accepted) {
      EXPECT_EQ(got, (Lines{kAccepted, kClosed}));
    } else {
      EXPECT_EQ(got, (Lines{R"({"handshake": 403})"}));
    }
    if (c.route != "/echo") {
      EXPECT_EQ(events_->take(c.route), c.policySaw);
    }
  }
  events_->take("/echo");
}

TEST_F(WebsocketRoutes, HandshakeRefusals) {
  // The exact bytes are the platform's; here, that a route answers with them at all.
  for (const auto& [method, want] : {std::pair{"POST", 405}, std::pair{"GET", 400}}) {
    const auto res = testing::Roundtrip(testing::portOf(base_), std::string(method) +
                                                                     " /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.status, want) << method;
  }
}

TEST_F(WebsocketRoutes, Deliveries) {
  // Text and binary frames deliver the same bytes; three fragments are three deliveries;
  // a ping is answered and calls no hook.
  EXPECT_EQ(RunClient(base_ + "/echo", kOrigin,
                      {ws::Text("abc"), ws::Recv(), ws::BinaryHex("616263"), ws::Recv(), ws::Ping("are you there"),
                       ws::Fragments({"x", "yy", "zzz"}), ws::RecvN(3), ws::Close()}),
            (Lines{kAccepted, R"({"recv": {"binary_hex": "616263"}})", R"({"recv": {"binary_hex": "616263"}})",
                   R"({"pong": true})", R"({"recv": {"binary_hex": "78"}})", R"({"recv": {"binary_hex": "7979"}})",
                   R"({"recv": {"binary_hex": "7a7a7a"}})", kClosed}));
  // A client close: one error callback with the end of the stream, then close 1000.
  EXPECT_EQ(events_->takeAfterError("/echo"), (Lines{"error:EOF"}));
}

// Every delivery has a buffer of its own: a hook that keeps payloads sees them unchanged
// by later frames, small ones and ones larger than the loop would reuse alike.
TEST_F(WebsocketRoutes, KeptPayloadsNeverChange) {
  std::vector<ws::Step> steps;
  for (const auto& [ch, n] : {std::pair{'a', 10}, {'b', 20000}, {'c', 30}, {'d', 40000}, {'e', 5}, {'f', 50}})
    steps.push_back(ws::Text(std::string(n, ch)));
  steps.insert(steps.end(), {ws::Text("check"), ws::Recv(), ws::Close()});
  EXPECT_EQ(RunClient(base_ + "/keep", kOrigin, steps),
            (Lines{kAccepted, R"({"recv": {"text": "kept 6: same same same same same same"}})", kClosed}));
}

// The open hook runs beside the receive loop on the same record: its reads of the payload
// race with every delivery and must still see whole payloads.
TEST_F(WebsocketRoutes, OpenHookReadsWhileFramesArrive) {
  std::vector<ws::Step> steps;
  for (int i = 0; i < 400; i++) steps.push_back(ws::Text(std::string(1 + i % 300, static_cast<char>('a' + i % 26))));
  steps.insert(steps.end(), {ws::Text("last"), ws::Recv(), ws::Close()});
  EXPECT_EQ(RunClient(base_ + "/open-reads", kOrigin, steps),
            (Lines{kAccepted, R"({"recv": {"text": "whole, saw last"}})", kClosed}));
}

TEST_F(WebsocketRoutes, PayloadLimits) {
  const std::string tooLarge = "error:websocket: frame payload size exceeds limit";
  struct Case {
    std::string route;
    int64_t size;
    bool delivered;
  };
  const Case cases[] = {
      {"/limit16", 16, true},
      {"/limit16", 17, false},
      {"/limit-negative", 0, false},
      {"/length", 32 << 20, true},
      {"/length", (32 << 20) + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + std::to_string(c.size));
    const Lines got = RunClient(base_ + c.route, kOrigin, {ws::TextRepeat("a", c.size), ws::Recv(), ws::Close()});
    if (c.delivered) {
      std::string hex;
      for (int64_t i = 0; i < c.size; i++) hex += "61";
      const std::string reply = c.route == "/length" ? R"({"recv": {"text": ")" + std::to_string(c.size) + R"("}})"
                                                     : R"({"recv": {"binary_hex": ")" + hex + R"("}})";
      EXPECT_EQ(got, (Lines{kAccepted, reply, kClosed}));
      EXPECT_EQ(events_->takeAfterError(c.route), (Lines{"error:EOF"}));
    } else {
      EXPECT_EQ(got, (Lines{kAccepted, kClosed}));
      EXPECT_EQ(events_->takeAfterError(c.route), (Lines{tooLarge}));
    }
  }
}

TEST_F(WebsocketRoutes, HooksEndingTheConnection) {
  // Setting Error: the loop ends without a further receive, and the callback gets that
  // error rather than the client's close.
  EXPECT_EQ(RunClient(base_ + "/set-error", kOrigin, {ws::Text("go"), ws::Text("stop"), ws::WaitClosed()}),
            (Lines{kAccepted, kClosed}));
  EXPECT_EQ(events_->takeAfterError("/set-error"), (Lines{"message:go", "message:stop", "error:stopped by the hook"}));
  // Close from the hook: the next receive fails, the callback runs once.
  const Lines got = RunClient(base_ + "/close", kOrigin, {ws::Text("one"), ws::WaitClosed()});
  EXPECT_EQ(got, (Lines{kAccepted, kClosed}));
  const Lines seen = events_->takeAfterError("/close");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "message:one");
  EXPECT_TRUE(seen[1].starts_with("error:")) << seen[1];
}

TEST_F(WebsocketRoutes, FaultsAreLoggedNotFatal) {
  {
    CaptureStdout out;
    EXPECT_EQ(RunClient(base_ + "/fault", kOrigin, {ws::Text("boom"), ws::WaitClosed()}), (Lines{kAccepted, kClosed}));
    const std::string log = out.waitFor("hook fault 7731");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  EXPECT_EQ(events_->take("/fault"), Lines{});  // Error was never set
  {
    CaptureStdout out;
    EXPECT_EQ(RunClient(base_ + "/open-fault", kOrigin, {ws::Text("still"), ws::Recv(), ws::Close()}),
              (Lines{kAccepted, R"({"recv": {"binary_hex": "7374696c6c"}})", kClosed}));
    EXPECT_NE(out.waitFor("open fault 5150").find("open fault 5150"), std::string::npos);
  }
}

TEST_F(WebsocketRoutes, ConcurrentSendsArriveWhole) {
  std::vector<ws::Step> steps(20, ws::Text("go"));
  steps.insert(steps.end(), {ws::RecvSummary(40), ws::Close()});
  const Lines got = RunClient(base_ + "/concurrent", kOrigin, steps);
  ASSERT_EQ(got.size(), 42u);
  int fromOpen = 0, fromHook = 0;
  for (size_t i = 1; i <= 40; i++) {
    if (got[i] == R"({"len": 200000, "chars": "o"})") fromOpen++;
    if (got[i] == R"({"len": 200000, "chars": "m"})") fromHook++;
  }
  EXPECT_EQ(fromOpen, 20);
  EXPECT_EQ(fromHook, 20);
  EXPECT_EQ(got.back(), kClosed);
}

TEST(WebsocketRecord, WithoutConnection) {
  auto ws = NewWebsocket(1);
  EXPECT_TRUE(ws->Close());  // an error, and no fault
  int calls = 0;
  ws->_OnError = [&calls](Websocket&) { calls++; };
  ws->_onErrorChan();  // Error unset: not due
  EXPECT_EQ(calls, 0);
  ws->Error = kettrin::Error("gone");
  ws->_onErrorChan();
  ws->_onErrorChan();
  EXPECT_EQ(calls, 1);
}

TEST(WebsocketTLS, EchoOverWss) {
  const auto pair = platform::http::testing::SelfSignedPair(platform::http::testing::KeyKind::RSA2048);
  auto m = NewMirel();
  HandleWebsocket(*m, "/echo", [](const std::shared_ptr<HttpContext>& c) { c->WS->Conn->SendBinary(c->WS->Read()); });
  testing::Running serving(m, [&](Mirel& mi) { return mi.HttpStartTlsBytes("127.0.0.1:0", pair.cert, pair.key); });
  EXPECT_EQ(RunClient("wss://" + serving.Addr() + "/echo", {.origin = "https://a.example", .subprotocols = {}},
                      {ws::Text("secret"), ws::Recv(), ws::TextRepeat("z", 100000), ws::RecvSummary(1), ws::Close()}),
            (Lines{kAccepted, R"({"recv": {"binary_hex": "736563726574"}})", R"({"len": 100000, "chars": "z"})", kClosed}));
  serving.Stop();
}

// A graceful shutdown tells every WebSocket peer that the server is going away (1001), not
// 1000 and not a dropped socket; once the peers have answered, nothing is left and the
// shutdown ends without an error, and the start operation returns as after Close.
TEST(WebsocketShutdown, PeersAreToldTheServerIsGoingAway) {
  auto m = NewMirel();
  std::mutex mu;
  std::condition_variable cv;
  int delivered = 0;
  HandleWebsocket(*m, "/echo", [&](const std::shared_ptr<HttpContext>& c) {
    c->WS->Conn->SendText(c->WS->Read());
    std::lock_guard lock(mu);
    delivered++;
    cv.notify_all();
  });
  testing::Running serving(m);
  const std::string url = "ws://" + serving.Addr() + "/echo";
  auto client = [&] { return RunClient(url, kOrigin, {ws::Text("hi"), ws::Recv(), ws::WaitClosed()}); };
  auto a = std::async(std::launch::async, client), b = std::async(std::launch::async, client);
  // However the test ends, serving is ended before the waits for the clients.
  platform::http::testing::OnExit stopped([&] { serving.Stop(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return delivered == 2; }));
  }
  EXPECT_FALSE(m->Shutdown(std::chrono::seconds(20)));
  const Lines want{kAccepted, R"({"recv": {"text": "hi"}})", R"({"closed": 1001, "reason": ""})"};
  EXPECT_EQ(a.get(), want);
  EXPECT_EQ(b.get(), want);
  EXPECT_EQ(serving.Result().Text(), "http: Server closed");
}

}  // namespace
}  // namespace mirel
