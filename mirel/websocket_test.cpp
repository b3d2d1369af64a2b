// WebSocket routes end to end: a server record with one route per behaviour, a real
// WebSocket client, and what the hooks and callbacks saw.
#include "mirel/websocket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef WSCLIENT
#error "WSCLIENT must name the test client script"
#endif

namespace mirel {
namespace {

using Lines = std::vector<std::string>;

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Lines runClient(const std::string& url, const std::string& opts, const std::string& steps) {
  const std::string cmd =
      std::string("/usr/bin/python3 ") + WSCLIENT + " " + quote(url) + " " + quote(opts) + " " + quote(steps);
  FILE* p = ::popen(cmd.c_str(), "r");
  Lines lines;
  char line[1 << 16];
  while (p && std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  if (p) ::pclose(p);
  return lines;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What the routes' callbacks saw, per route.
struct Events {
  std::mutex mu;
  std::map<std::string, Lines> byRoute;
  void add(const std::string& route, const std::string& what) {
    std::lock_guard lock(mu);
    byRoute[route].push_back(what);
  }
  Lines take(const std::string& route) {
    std::lock_guard lock(mu);
    return std::exchange(byRoute[route], {});
  }
};

class WebsocketRoutes : public testing::Test {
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
    HandleWebsocket(
        *m_, "/open-fault", echo,
        {.OnOpen = [](const std::shared_ptr<HttpContext>&) -> void { throw std::runtime_error("open fault 5150"); }});

    serving_ = new std::thread([] { m_->HttpStart("127.0.0.1:0"); });
    for (int i = 0; i < 1000 && m_->Server->BoundAddr().empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string addr = m_->Server->BoundAddr();
    ASSERT_FALSE(addr.empty());
    base_ = "ws://" + addr;
  }
  static void TearDownTestSuite() {
    m_->Close();
    serving_->join();
    delete serving_;
  }

  // Standard output, where the framework logger writes, goes to a file while this lives.
  struct CaptureStdout {
    std::string path;
    int saved;
    CaptureStdout() {
      char tmpl[] = "/tmp/wsout-XXXXXX";
      const int fd = ::mkstemp(tmpl);
      path = tmpl;
      std::fflush(stdout);
      saved = ::dup(1);
      ::dup2(fd, 1);
      ::close(fd);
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
      ::dup2(saved, 1);
      ::close(saved);
      ::unlink(path.c_str());
    }
  };

  static inline std::shared_ptr<Mirel> m_;
  static inline std::thread* serving_ = nullptr;
  static inline Events* events_ = nullptr;
  static inline std::string base_;
};

const std::string kAccepted = R"({"handshake": 101, "protocol": null})";
const std::string kClosed = R"({"closed": 1000, "reason": ""})";
const std::string kCloseSteps = R"([["close"]])";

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
    const std::string opts = c.origin == "-" ? "{}" : R"({"origin": ")" + c.origin + R"("})";
    const Lines got = runClient(base_ + c.route, opts, kCloseSteps);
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
  for (const auto& [method, want] : {std::pair{"POST", "405"}, std::pair{"GET", "400"}}) {
    const std::string cmd = std::string("curl -s -o /dev/null -w '%{http_code}' -X ") + method + " " +
                            quote("http://" + base_.substr(5) + "/echo");
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {0};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    EXPECT_STREQ(buf, want) << method;
  }
}

TEST_F(WebsocketRoutes, Deliveries) {
  const std::string origin = R"({"origin": "http://a.example"})";
  // Text and binary frames deliver the same bytes; three fragments are three deliveries;
  // a ping is answered and calls no hook.
  EXPECT_EQ(runClient(base_ + "/echo", origin,
                      R"([["text", "abc"], ["recv"], ["binary_hex", "616263"], ["recv"], ["ping", "are you there"],
                          ["fragments", ["x", "yy", "zzz"]], ["recv_n", 3], ["close"]])"),
            (Lines{kAccepted, R"({"recv": {"binary_hex": "616263"}})", R"({"recv": {"binary_hex": "616263"}})",
                   R"({"pong": true})", R"({"recv": {"binary_hex": "78"}})", R"({"recv": {"binary_hex": "7979"}})",
                   R"({"recv": {"binary_hex": "7a7a7a"}})", kClosed}));
  // A client close: one error callback with the end of the stream, then close 1000.
  EXPECT_EQ(events_->take("/echo"), (Lines{"error:EOF"}));
}

// Every delivery has a buffer of its own: a hook that keeps payloads sees them unchanged
// by later frames, small ones and ones larger than the loop would reuse alike.
TEST_F(WebsocketRoutes, KeptPayloadsNeverChange) {
  std::string steps = "[";
  for (const auto& [ch, n] : {std::pair{'a', 10}, {'b', 20000}, {'c', 30}, {'d', 40000}, {'e', 5}, {'f', 50}})
    steps += R"(["text", ")" + std::string(n, ch) + R"("], )";
  steps += R"(["text", "check"], ["recv"], ["close"]])";
  EXPECT_EQ(runClient(base_ + "/keep", R"({"origin": "http://a.example"})", steps),
            (Lines{kAccepted, R"({"recv": {"text": "kept 6: same same same same same same"}})", kClosed}));
}

TEST_F(WebsocketRoutes, PayloadLimits) {
  const std::string origin = R"({"origin": "http://a.example"})";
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
    const Lines got = runClient(base_ + c.route, origin,
                                R"([["text_repeat", "a", )" + std::to_string(c.size) + R"(], ["recv"], ["close"]])");
    if (c.delivered) {
      std::string hex;
      for (int64_t i = 0; i < c.size; i++) hex += "61";
      const std::string reply = c.route == "/length" ? R"({"recv": {"text": ")" + std::to_string(c.size) + R"("}})"
                                                     : R"({"recv": {"binary_hex": ")" + hex + R"("}})";
      EXPECT_EQ(got, (Lines{kAccepted, reply, kClosed}));
      EXPECT_EQ(events_->take(c.route), (Lines{"error:EOF"}));
    } else {
      EXPECT_EQ(got, (Lines{kAccepted, kClosed}));
      EXPECT_EQ(events_->take(c.route), (Lines{tooLarge}));
    }
  }
}

TEST_F(WebsocketRoutes, HooksEndingTheConnection) {
  const std::string origin = R"({"origin": "http://a.example"})";
  // Setting Error: the loop ends without a further receive, and the callback gets that
  // error rather than the client's close.
  EXPECT_EQ(runClient(base_ + "/set-error", origin, R"([["text", "go"], ["text", "stop"], ["wait_closed"]])"),
            (Lines{kAccepted, kClosed}));
  EXPECT_EQ(events_->take("/set-error"), (Lines{"message:go", "message:stop", "error:stopped by the hook"}));
  // Close from the hook: the next receive fails, the callback runs once.
  const Lines got = runClient(base_ + "/close", origin, R"([["text", "one"], ["wait_closed"]])");
  EXPECT_EQ(got, (Lines{kAccepted, kClosed}));
  const Lines seen = events_->take("/close");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "message:one");
  EXPECT_TRUE(seen[1].starts_with("error:")) << seen[1];
}

TEST_F(WebsocketRoutes, FaultsAreLoggedNotFatal) {
  const std::string origin = R"({"origin": "http://a.example"})";
  {
    CaptureStdout out;
    EXPECT_EQ(runClient(base_ + "/fault", origin, R"([["text", "boom"], ["wait_closed"]])"), (Lines{kAccepted, kClosed}));
    const std::string log = out.waitFor("hook fault 7731");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  EXPECT_EQ(events_->take("/fault"), Lines{});  // Error was never set
  {
    CaptureStdout out;
    EXPECT_EQ(runClient(base_ + "/open-fault", origin, R"([["text", "still"], ["recv"], ["close"]])"),
              (Lines{kAccepted, R"({"recv": {"binary_hex": "7374696c6c"}})", kClosed}));
    EXPECT_NE(out.waitFor("open fault 5150").find("open fault 5150"), std::string::npos);
  }
}

TEST_F(WebsocketRoutes, ConcurrentSendsArriveWhole) {
  std::string steps = "[";
  for (int i = 0; i < 20; i++) steps += R"(["text", "go"], )";
  steps += R"(["recv_summary", 40], ["close"]])";
  const Lines got = runClient(base_ + "/concurrent", R"({"origin": "http://a.example"})", steps);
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
  char tmpl[] = "/tmp/wstls-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + dir +
                          "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto m = NewMirel();
  HandleWebsocket(*m, "/echo", [](const std::shared_ptr<HttpContext>& c) { c->WS->Conn->SendBinary(c->WS->Read()); });
  std::thread serving([&] { m->HttpStartTlsBytes("127.0.0.1:0", readFile(dir + "/cert.pem"), readFile(dir + "/key.pem")); });
  for (int i = 0; i < 1000 && m->Server->BoundAddr().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runClient("wss://" + m->Server->BoundAddr() + "/echo", R"({"origin": "https://a.example"})",
                      R"([["text", "secret"], ["recv"], ["text_repeat", "z", 100000], ["recv_summary", 1], ["close"]])"),
            (Lines{kAccepted, R"({"recv": {"binary_hex": "736563726574"}})", R"({"len": 100000, "chars": "z"})", kClosed}));
  m->Close();
  serving.join();
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace mirel
