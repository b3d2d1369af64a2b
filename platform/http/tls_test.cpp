#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "platform/http/internal/tls_conn.hpp"
#include "platform/http/serve_testing.hpp"
#include "platform/http/socket_testing.hpp"
#include "platform/http/tls_testing.hpp"

namespace platform::http {
namespace {

// What the server wrote to the error output, less the address sanitizer's one-time note on
// the task stacks' context switches: that line is the sanitizer's, not the server's.
std::string serverErrors(std::string err) {
  for (size_t at; (at = err.find("WARNING: ASan doesn't fully support makecontext/swapcontext")) != std::string::npos;) {
    const size_t before = err.rfind('\n', at);
    const size_t start = before == std::string::npos ? 0 : before + 1;
    const size_t end = err.find('\n', at);
    err.erase(start, end == std::string::npos ? std::string::npos : end + 1 - start);
  }
  return err;
}

// The error output captured while this lives. A test that leaves early (a failed ASSERT)
// lets go of it here: a capture left open would fail the next test that starts one.
class CapturedStderr {
 public:
  CapturedStderr() { ::testing::internal::CaptureStderr(); }
  ~CapturedStderr() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

using testing::TLSClient;
using testing::LoopbackSocket;
using testing::TLSOptions;

// Two self-signed certificates with their keys.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto a = testing::SelfSignedPair(testing::KeyKind::ECP256);
    certA_ = a.cert;
    keyA_ = a.key;
    keyB_ = testing::SelfSignedPair(testing::KeyKind::ECP256).key;
  }

  // A configuration that serves certificate A.
  static std::shared_ptr<TLSConfig> configA() {
    auto [cert, err] = X509KeyPair(certA_, keyA_);
    if (err) throw std::runtime_error(err.Text());
    auto config = std::make_shared<TLSConfig>();
    config->Certificates.push_back(cert);
    return config;
  }

  // Serving over TLS with config, for a LoopbackServer.
  static testing::LoopbackServer::Over overTLS(std::shared_ptr<TLSConfig> config) {
    return [config](std::shared_ptr<Listener> inner) { return NewTLSListener(std::move(inner), config); };
  }

  static std::string certA_, keyA_, keyB_;
};
std::string TLSTest::certA_, TLSTest::keyA_, TLSTest::keyB_;

TEST_F(TLSTest, KeyPairErrors) {
  ASSERT_NE(certA_.find("BEGIN CERTIFICATE"), std::string::npos);
  struct Case {
    std::string name, cert, key, text;
  };
  const std::vector<Case> cases = {
      {"no certificate PEM", "", keyA_, "tls: failed to find any PEM data in certificate input"},
      {"no key PEM", certA_, "not a key", "tls: failed to find any PEM data in key input"},
      {"key where the certificate goes", keyA_, keyA_, "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
      {"broken key", certA_, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "tls: failed to parse private key"},
      {"key of another certificate", certA_, keyB_, "tls: private key does not match public key"},
  };
  for (const auto& tc : cases) {
    auto [cert, err] = X509KeyPair(tc.cert, tc.key);
    EXPECT_EQ(err.Text(), tc.text) << tc.name;
    EXPECT_EQ(cert.native, nullptr) << tc.name;
  }
  auto [cert, err] = X509KeyPair(certA_, keyA_);
  EXPECT_FALSE(err) << err;
  EXPECT_NE(cert.native, nullptr);
}

TEST_F(TLSTest, ServesHTTP11WithALPN) {
  auto config = configA();
  config->NextProtos.push_back("http/1.1");

  testing::LoopbackServer server(
      [](ResponseWriter& w, Request& r) {
        std::string body;
        ReadAll(*r.Body, &body);
        w.Write(std::string(r.TLS ? "tls " : "plain ") + r.Method + " " + body);
      },
      {}, overTLS(config));
  const int port = server.Port();

  struct Case {
    std::string name;
    TLSOptions options;
    std::string request, version, want;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::vector<Case> cases = {
      {"TLS 1.3", {.minVersion = 13, .maxVersion = 0, .alpn = {}}, get, "TLSv1.3", "tls GET "},
      {"TLS 1.2", {.minVersion = 12, .maxVersion = 12, .alpn = {}}, get, "TLSv1.2", "tls GET "},
      {"body", {}, "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", "TLSv1.3",
       "tls POST hello"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSClient c(port, tc.options);
    ASSERT_TRUE(c.Ok()) << c.Err();
    EXPECT_EQ(c.Version(), tc.version);
    ASSERT_TRUE(c.SendAll(tc.request));
    const std::string res = c.RecvResponse();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 200 ")) << res;
    EXPECT_EQ(TLSClient::Body(res), tc.want);
  }
  {
    // Two requests on one TLS connection, the second sent once the first is answered.
    TLSClient c(port);
    ASSERT_TRUE(c.Ok()) << c.Err();
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(c.SendAll(get));
      EXPECT_EQ(TLSClient::Body(c.RecvResponse()), "tls GET ") << i;
    }
  }

  TLSClient both(port, {.minVersion = 0, .maxVersion = 0, .alpn = {"h2", "http/1.1"}});
  ASSERT_TRUE(both.Ok()) << both.Err();
  EXPECT_EQ(both.Alpn(), "http/1.1");
  // A client asking only for a protocol we do not speak gets none.
  TLSClient h2(port, {.minVersion = 0, .maxVersion = 0, .alpn = {"h2"}});
  ASSERT_TRUE(h2.Ok()) << h2.Err();
  EXPECT_EQ(h2.Alpn(), "");

  EXPECT_EQ(server.Stop().Text(), "http: Server closed");
}

// Once its handshake is done the server lets go of the key exchange's keys: whatever group
// was agreed, the connection goes on over the keys made from them, after a pause (its
// buffers released) as at once, and a ticket it gave resumes another connection.
TEST_F(TLSTest, ConnectionsOutliveTheirKeyExchange) {
  testing::LoopbackServer server([](ResponseWriter& w, Request& r) { w.Write("tls " + r.Url.Path); }, {},
                                 overTLS(configA()));
  const int port = server.Port();
  struct Case {
    std::string name;
    int version;
    std::string groups, group;  // group "": either of those offered
  };
  // TLS 1.2 signs with the certificate's P-256 key only for a client that offers P-256.
  const std::vector<Case> cases = {
      {"TLS 1.3, P-384", 13, "P-384", "secp384r1"},
      {"TLS 1.3, X25519", 13, "X25519", "X25519"},
      {"TLS 1.3, P-256", 13, "P-256", "prime256v1"},
      {"TLS 1.2, a NIST curve", 12, "P-384:P-256", ""},
      {"TLS 1.2, X25519", 12, "X25519:P-256", ""},
  };
  // Whether one request on c is answered.
  auto served = [](TLSClient& c, const std::string& path) {
    if (!c.SendAll("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
    return TLSClient::Body(c.RecvResponse()) == "tls " + path;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSOptions options{.minVersion = tc.version, .maxVersion = tc.version, .alpn = {}, .groups = tc.groups};
    TLSClient c(port, options);
    if (!c.Ok()) {
      ADD_FAILURE() << c.Err();
      continue;
    }
    if (!tc.group.empty()) {
      EXPECT_EQ(c.Group(), tc.group);
    }
    EXPECT_TRUE(served(c, "/first"));
    EXPECT_TRUE(served(c, "/at-once"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(served(c, "/after-a-pause"));
    options.resume = c.Session();
    if (!options.resume) {
      ADD_FAILURE() << "no session to resume";
      continue;
    }
    TLSClient again(port, options);
    EXPECT_TRUE(again.Ok()) << again.Err();
    EXPECT_TRUE(again.Resumed());
    EXPECT_TRUE(served(again, "/resumed"));
  }
  EXPECT_EQ(server.Stop().Text(), "http: Server closed");
}

// Connections that go quiet before their first request are closed: before the handshake is
// done by its own limit, after it by the header limit. A client within the limits is served.
TEST_F(TLSTest, TimeLimitsCloseQuietConnections) {
  using std::chrono::milliseconds;
  testing::LoopbackServer server(
      [](ResponseWriter& w, Request& r) {
        if (r.Url.Path == "/read") {
          std::string body;
          if (!ReadAll(*r.Body, &body)) w.Write(body);
          return;
        }
        if (r.Url.Path == "/taken") {
          // Written from a thread of its own: through the taken-over connection's write queue.
          auto [conn, err] = w.Hijack();
          if (err) return;
          RunDetached([conn = conn] {
            std::string chunk(1 << 20, 't');
            for (int i = 0; i < 16; i++)
              if (conn->Write(chunk)) return;
          });
          return;
        }
        if (r.Url.Path != "/big") {
          w.Write("hello");
          return;
        }
        std::string chunk(1 << 20, 'b');
        for (int i = 0; i < 16; i++)
          if (w.Write(chunk).second) return;
      },
      [](Server& srv) {
        srv.TLSHandshakeTimeout = milliseconds(300);
        srv.ReadHeaderTimeout = milliseconds(300);
        srv.WriteStallTimeout = milliseconds(300);
        srv.BodyStallTimeout = milliseconds(300);
      },
      overTLS(configA()));
  const int port = server.Port();

  struct Case {
    std::string name;
    std::string raw;  // sent over plain TCP; none: a whole handshake, then the request
    bool handshake;
    std::string request;  // sent over TLS after the handshake
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", false, ""},
      {"part of a hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), false, ""},
      {"handshake done, no request", "", true, ""},
      {"handshake done, part of a body the handler waits for", "", true,
       "POST /read HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n12345"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto start = std::chrono::steady_clock::now();
    if (tc.handshake) {
      TLSClient c(port, {}, 10);
      ASSERT_TRUE(c.Ok()) << c.Err();
      if (!tc.request.empty()) {
        ASSERT_TRUE(c.SendAll(tc.request));
      }
      EXPECT_EQ(c.RecvAll(), "");
    } else {
      LoopbackSocket s(port, false, 10);
      ASSERT_TRUE(s.Ok());
      if (!tc.raw.empty()) {
        ASSERT_TRUE(s.SendAll(tc.raw));
      }
      char b[64];
      EXPECT_EQ(s.Recv(b, sizeof b), 0) << "the connection is closed, not timed out here";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    TLSClient quick(port);
    ASSERT_TRUE(quick.Ok()) << quick.Err();
    ASSERT_TRUE(quick.SendAll("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(TLSClient::Body(quick.RecvResponse()), "hello");
  }
  for (std::string path : {"/big", "/taken"}) {
    SCOPED_TRACE("an answer never read: " + path);
    TLSClient c(port, {}, 10);
    ASSERT_TRUE(c.Ok()) << c.Err();
    ASSERT_TRUE(c.SendAll("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_LT(c.RecvAll().size(), size_t{16} << 20);
  }
  EXPECT_EQ(server.Stop().Text(), "http: Server closed");
}

// A client that speaks plain HTTP to the TLS port is told so in plain HTTP, and the error
// output stays quiet about it; other bytes that are no TLS still fail the handshake. Over
// TLS, a request line that can never be served is answered without waiting for the head's
// end, as over plain HTTP.
TEST_F(TLSTest, PlainHttpAndHopelessLinesGetAnAnswer) {
  testing::LoopbackServer server([](ResponseWriter& w, Request&) { w.Write("hello"); }, {}, overTLS(configA()));
  const int port = server.Port();
  const std::string told = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  struct Case {
    std::string name, raw, want;
  };
  const std::vector<Case> cases = {
      {"GET", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", told},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", told},
      {"POST with a body", "POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", told},
      {"PUT", "PUT /a HTTP/1.1\r\nHost: localhost\r\n\r\n", told},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", told},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", told},
      {"not HTTP", "hello there, server\r\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturedStderr captured;
    {
      LoopbackSocket s(port, false, 10);
      ASSERT_TRUE(s.Ok());
      ASSERT_TRUE(s.SendAll(tc.raw));
      EXPECT_EQ(s.RecvAll(), tc.want);
    }
    TLSClient after(port);  // the connection above is over on the server's side too
    ASSERT_TRUE(after.Ok()) << after.Err();
    const std::string err = serverErrors(captured.Take());
    if (tc.want.empty()) {
      EXPECT_NE(err.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  for (std::string line : {"GET /\r\n", "GET / HTTP/2.0\r\nHost: t\r\n"}) {
    SCOPED_TRACE(line);
    TLSClient c(port, {}, 10);
    ASSERT_TRUE(c.Ok()) << c.Err();
    ASSERT_TRUE(c.SendAll(line));
    const std::string res = c.RecvAll();
    EXPECT_TRUE(res.starts_with(line.size() < 10 ? "HTTP/1.1 400 " : "HTTP/1.1 505 ")) << res;
  }
  server.Stop();
}

// The server gathers a ClientHello itself before the TLS library sees it: a hello that
// comes a byte at a time or cut into several records still makes a connection; bytes that
// cannot begin one, or one larger than a record, are refused at once with a line on the
// error output, and the server serves on.
TEST_F(TLSTest, ClientHelloInPiecesAndRefusedFirstRecords) {
  // The handshake limit is a bound on a failing case only.
  testing::LoopbackServer server([](ResponseWriter& w, Request&) { w.Write("hello"); },
                                 [](Server& srv) { srv.TLSHandshakeTimeout = std::chrono::seconds(5); },
                                 overTLS(configA()));
  const int port = server.Port();
  auto served = [port = port](const TLSOptions& options) {
    TLSClient c(port, options, 10);
    if (!c.Ok()) return c.Err();
    if (!c.SendAll("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")) return std::string("send failed");
    return TLSClient::Body(c.RecvResponse());
  };
  auto cut = [](size_t record, size_t send, int version = 0) {
    TLSOptions o;
    o.minVersion = o.maxVersion = version;
    o.helloRecord = record;
    o.helloSend = send;
    return o;
  };
  const std::vector<std::pair<std::string, TLSOptions>> pieces = {
      {"a byte at a time", cut(0, 1)},
      {"in records of 100 bytes", cut(100, 0)},
      {"in records of 3 bytes, sent a byte at a time", cut(3, 1)},
      {"TLS 1.2, in records of 200 bytes", cut(200, 0, 12)},
  };
  for (const auto& [name, options] : pieces) {
    SCOPED_TRACE(name);
    EXPECT_EQ(served(options), "hello");
  }

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"application data first", std::string("\x17\x03\x03\x00\x05hello", 10)},
      {"an empty record", std::string("\x16\x03\x01\x00\x00", 5)},
      {"a record over 16 KiB", std::string("\x16\x03\x01\x40\x01\x01\x00\x3f\xfd", 9)},
      {"a handshake message that is no ClientHello", std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9)},
      {"a ClientHello over 16 KiB", std::string("\x16\x03\x01\x00\x04\x01\x00\x40\x00", 9)},
      {"a ClientHello over 16 KiB, cut into records", std::string("\x16\x03\x01\x00\x02\x01\x00\x16\x03\x01\x00\x02\x40\x00", 14)},
      {"a hello in the old two-byte framing", std::string("\x80\x2e\x01\x03\x01\x00\x15", 7)},
      {"a record of another protocol version", std::string("\x16\x02\x00\x00\x04\x01\x00\x00\x00", 9)},
  };
  for (const auto& [name, raw] : refused) {
    SCOPED_TRACE(name);
    CapturedStderr captured;
    {
      LoopbackSocket s(port, false, 10);
      ASSERT_TRUE(s.Ok());
      ASSERT_TRUE(s.SendAll(raw));
      EXPECT_EQ(s.RecvAll(), "");
    }
    EXPECT_EQ(served({}), "hello");
    const std::string err = captured.Take();
    EXPECT_NE(err.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find("first record is not a ClientHello of at most 16 KiB"), std::string::npos) << err;
  }
  EXPECT_EQ(server.Stop().Text(), "http: Server closed");
}

// What a ClientHello begun in some bytes still lacks: a record's head, the rest of a record,
// the next record while the message is not whole; -1 for what cannot begin one.
TEST(ClientHello, BytesMissing) {
  const std::string big(16380, 'x');  // with a 4-byte head, a record's payload at most
  const std::vector<std::pair<std::string, long>> cases = {
      {"", 5},
      {std::string("\x16\x03", 2), 3},
      {std::string("\x16\x03\x01\x00\x08", 5), 8},
      {std::string("\x16\x03\x01\x00\x08\x01\x00\x00\x04", 9), 4},
      {std::string("\x16\x03\x01\x00\x08\x01\x00\x00\x04" "abcd", 13), 0},
      {std::string("\x16\x03\x01\x00\x08\x01\x00\x00\x04" "abcd" "\x17", 14), 0},  // what follows is not ours
      {std::string("\x16\x03\x01\x00\x02\x01\x00", 7), 5},                         // the head spans records
      {std::string("\x16\x03\x01\x00\x02\x01\x00" "\x16\x03\x01\x00\x06\x00\x04" "ab", 16), 2},
      {std::string("\x16\x03\x01\x00\x02\x01\x00" "\x16\x03\x01\x00\x06\x00\x04" "abcd", 18), 0},
      {std::string("\x16\x03\x01\x40\x00\x01\x00\x3f\xfc", 9) + big, 0},
      {std::string("\x17", 1), -1},
      {std::string("\x16\x02", 2), -1},
      {std::string("\x16\x03\x01\x00\x00", 5), -1},
      {std::string("\x16\x03\x01\x40\x01", 5), -1},
      {std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), -1},
      {std::string("\x16\x03\x01\x00\x04\x01\x00\x3f\xfd", 9), -1},
  };
  for (const auto& [bytes, want] : cases) {
    internal::HelloScan scan;
    EXPECT_EQ(internal::helloBytesMissing(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), scan), want)
        << ::testing::PrintToString(bytes.substr(0, 24));
  }
  // Bytes that come one at a time, looked at with one scan throughout: whole at the last.
  const std::string message("\x01\x00\x00\x05" "abcde", 9);
  std::string records;
  for (size_t at = 0; at < message.size(); at += 2) {
    const std::string piece = message.substr(at, 2);
    records += std::string("\x16\x03\x01\x00", 4) + static_cast<char>(piece.size()) + piece;
  }
  internal::HelloScan scan;
  for (size_t n = 0; n <= records.size(); ++n) {
    const long missing = internal::helloBytesMissing(reinterpret_cast<const unsigned char*>(records.data()), n, scan);
    if (n < records.size()) {
      EXPECT_GT(missing, 0) << n;
    } else {
      EXPECT_EQ(missing, 0);
    }
  }
}

// Requests that arrive together in one TLS record are all answered (the second waits in
// the TLS layer, not on the socket), and large bodies cross in both directions whole.
TEST_F(TLSTest, PipelinedAndLargeTransfers) {
  testing::LoopbackServer server(
      [](ResponseWriter& w, Request& r) {
        std::string body;
        ReadAll(*r.Body, &body);
        if (r.Url.Path == "/big" || r.Url.Path == "/worker") {
          std::string big(3 << 20, 'x');
          for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
          w.Header().Set("Content-Length", std::to_string(big.size()));
          // A thread of the handler's may write the answer while the handler waits for it.
          if (r.Url.Path == "/worker") {
            std::thread([&] { w.Write(big); }).join();
          } else {
            w.Write(big);
          }
          return;
        }
        w.Write(r.Url.Path + ":" + std::to_string(body.size()));
      },
      {}, overTLS(configA()));
  const int port = server.Port();
  const std::string up(2 << 20, 'u');
  TLSClient c(port);
  ASSERT_TRUE(c.Ok()) << c.Err();
  ASSERT_TRUE(c.SendAll("GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n"
                        "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(up.size()) + "\r\n\r\n" +
                        up + "GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string data = c.RecvAll();
  for (const std::string want : {"/one:0", "/two:0", "/up:2097152"}) {
    EXPECT_NE(data.find(want), std::string::npos) << want;
  }
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  const std::string body = data.substr(data.rfind("\r\n\r\n") + 4);
  EXPECT_EQ(body.size(), big.size());
  EXPECT_TRUE(body == big) << "the large answer arrived changed";
  TLSClient fromWorker(port);
  ASSERT_TRUE(fromWorker.Ok()) << fromWorker.Err();
  ASSERT_TRUE(fromWorker.SendAll("GET /worker HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string worked = fromWorker.RecvAll();
  EXPECT_TRUE(worked.substr(worked.find("\r\n\r\n") + 4) == big) << "the worker's answer arrived changed";
  server.Stop();
}

}  // namespace
}  // namespace platform::http
