// The handshake and the connection over the real HTTP server, with raw sockets for the
// exact refusal bytes and a real WebSocket client for everything a client sees.
#include "platform/websocket/websocket.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http/serve_testing.hpp"
#include "platform/http/socket_testing.hpp"
#include "platform/http/tls_testing.hpp"
#include "platform/websocket/client_testing.hpp"
#include "platform/websocket/frame.hpp"

namespace platform::websocket {
namespace {

// A masked close frame with status 1000, as a client sends it.
std::string clientCloseFrame() { return std::string("\x88\x82\0\0\0\0\x03\xE8", 8); }

class ServeTest : public ::testing::Test {
 protected:
  void start(bool tls = false) {
    auto mux = std::make_shared<http::ServeMux>();
    mux->HandleFunc("/ws", [](http::ResponseWriter& w, http::Request& r) {
      Serve(
          w, r, Config(),
          [](Config&, http::Request& req) {
            return req.Header->Get("Origin") == "http://refused.example" ? Error("error origin") : Error();
          },
          [](std::shared_ptr<Conn> c) {
            c->SetMaxPayloadBytes(1 << 20);
            for (;;) {
              auto [msg, err] = c->Receive();
              if (err) return;
              c->SendBinary(msg);
            }
          });
    });
    http::testing::LoopbackServer::Over over;
    if (tls) {
      auto cfg = std::make_shared<http::TLSConfig>();
      static const auto pair = http::testing::SelfSignedPair(http::testing::KeyKind::RSA2048);
      auto [cert, cerr] = http::X509KeyPair(pair.cert, pair.key);
      ASSERT_FALSE(cerr) << cerr;
      cfg->Certificates.push_back(cert);
      cfg->NextProtos.push_back("http/1.1");
      over = [cfg](std::shared_ptr<http::Listener> l) { return http::NewTLSListener(std::move(l), cfg); };
    }
    server_.emplace(mux, http::testing::LoopbackServer::Settings(), over);
    port_ = std::to_string(server_->Port());
  }
  void TearDown() override { server_.reset(); }

  // Sends raw bytes and returns everything until the server closes (bounded wait).
  std::string roundTrip(const std::string& request) {
    http::testing::LoopbackSocket sock(std::stoi(port_), false, 10);
    EXPECT_TRUE(sock.Ok());
    EXPECT_TRUE(sock.SendAll(request));
    return sock.RecvAll();
  }

  std::optional<http::testing::LoopbackServer> server_;
  std::string port_;
};

TEST_F(ServeTest, HandshakeAnswers) {
  start();
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Every line in headers must bring its own CRLF; the one added here is the blank line that ends
  // the request head.
  auto req = [&](const std::string& method, const std::string& headers) {
    return method + " /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  };
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                           "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://a.example\r\n";
  // Stops before the blank line, so that a row can put the subprotocol line in between.
  const std::string accepted = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  // The POST row carries good headers, so only the method can refuse it. The "no key" row spells
  // its upgrade headers in mixed case and inside a list; getting as far as the key error proves
  // that they matched.
  const Case cases[] = {
      {"post", req("POST", good + "Content-Length: 0\r\n"), "HTTP/1.1 405 Method Not Allowed\r\n\r\nbad method"},
      {"no upgrade headers", req("GET", ""), "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"upgrade to something else",
       req("GET", "Upgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key + "\r\n"),
       "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"connection without upgrade",
       req("GET", "Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: " + key + "\r\n"),
       "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"no key", req("GET", "Upgrade: WebSocket\r\nConnection: keep-alive, UPGRADE\r\nSec-WebSocket-Version: 13\r\n"),
       "HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response"},
      {"version 8",
       req("GET", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 8\r\n"),
       "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket Version"},
      {"refused by the check",
       req("GET", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://refused.example\r\n"),
       "HTTP/1.1 403 Forbidden\r\n\r\n"},
      {"two subprotocols", req("GET", good + "Sec-WebSocket-Protocol: chat, superchat\r\n"),
       "HTTP/1.1 400 Bad Request\r\n\r\n"},
      // The client's close right behind the handshake gets the normal close.
      {"accepted", req("GET", good) + clientCloseFrame(), accepted + "\r\n" + encodeCloseFrame(1000)},
      {"one subprotocol", req("GET", good + "Sec-WebSocket-Protocol: chat\r\n") + clientCloseFrame(),
       accepted + "Sec-WebSocket-Protocol: chat\r\n\r\n" + encodeCloseFrame(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole stream up to the server's close, so stray bytes after the answer fail
    // too.
    EXPECT_EQ(roundTrip(c.request), c.want);
  }
}

TEST_F(ServeTest, RealClientPlainAndTLS) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    // Does nothing on the first pass. On the second it joins the plain server's thread, since
    // assigning to a std::thread that is still joinable terminates the program.
    TearDown();
    start(tls);
    // Built after start, because each server gets a new port.
    const std::string url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + port_ + "/ws";
    using namespace testing;
    // The three fragments need three receives, since each comes back as a message of its own. The
    // ping gets its pong from the connection, without passing through the echo handler.
    const auto lines = RunClient(url, {.origin = "http://a.example", .subprotocols = {"chat"}},
                                 {Text("h\u00e9llo"), Recv(), BinaryHex("00ff10"), Recv(), Fragments({"a", "b", "c"}),
                                  RecvN(3), Ping("p1"), Close()});
    // The text returns as binary, with its é as the UTF-8 bytes c3 a9; 61, 62 and 63 are the
    // fragments a, b and c.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"handshake": 101, "protocol": "chat"})",
                         R"({"recv": {"binary_hex": "68c3a96c6c6f"}})",
                         R"({"recv": {"binary_hex": "00ff10"}})",
                         R"({"recv": {"binary_hex": "61"}})",
                         R"({"recv": {"binary_hex": "62"}})",
                         R"({"recv": {"binary_hex": "63"}})",
                         R"({"pong": true})",
                         R"({"closed": 1000, "reason": ""})",
                     }));
  }
}

}  // namespace
}  // namespace platform::websocket
