#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/http.hpp"

namespace platform::http {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Two self-signed certificates with their keys, made by the openssl command.
class TLSTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quarn_tls_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* name : {"a", "b"}) {
      std::string d = dir_ + "/" + name;
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
          " -keyout " + d + ".key -out " + d + ".crt 2>/dev/null");
    }
    certA_ = slurp(dir_ + "/a.crt");
    keyA_ = slurp(dir_ + "/a.key");
    keyB_ = slurp(dir_ + "/b.key");
  }
  static void TearDownTestSuite() { run("rm -rf " + dir_); }

  static std::string dir_, certA_, keyA_, keyB_;
};
std::string TLSTest::dir_, TLSTest::certA_, TLSTest::keyA_, TLSTest::keyB_;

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
  auto [cert, err] = X509KeyPair(certA_, keyA_);
  ASSERT_FALSE(err) << err;
  auto config = std::make_shared<TLSConfig>();
  config->Certificates.push_back(cert);
  config->NextProtos.push_back("http/1.1");

  Server srv;
  srv.Handler = MakeHandler([](ResponseWriter& w, Request& r) {
    std::string body;
    ReadAll(*r.Body, &body);
    w.Write(std::string(r.TLS ? "tls " : "plain ") + r.Method + " " + body);
  });
  auto [inner, lerr] = Listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(lerr);
  std::string url = "https://" + inner->Addr() + "/";
  auto done = std::async(std::launch::async, [&, l = NewTLSListener(inner, config)] { return srv.Serve(l); });

  struct Case {
    std::string name, args, want;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3", "--tlsv1.3", "tls GET \n1.1"},
      {"TLS 1.2", "--tlsv1.2 --tls-max 1.2", "tls GET \n1.1"},
      {"body", "--data-binary hello", "tls POST hello\n1.1"},
  };
  for (const auto& tc : cases) {
    std::string out = run("curl -sk --http1.1 -m 20 " + tc.args + " -w '\\n%{http_version}' " + url + " 2>&1");
    EXPECT_EQ(out, tc.want) << tc.name;
  }
  // Two requests on one TLS connection.
  EXPECT_EQ(run("curl -sk --http1.1 -m 20 " + url + " " + url + " -o /dev/null -o /dev/null -w '%{num_connects}' 2>&1"), "10");

  std::string port = inner->Addr().substr(inner->Addr().rfind(':') + 1);
  std::string sc = run("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port + " -alpn h2,http/1.1 2>&1");
  EXPECT_NE(sc.find("ALPN protocol: http/1.1"), std::string::npos) << sc;
  // A client asking only for a protocol we do not speak gets none.
  sc = run("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port + " -alpn h2 2>&1");
  EXPECT_NE(sc.find("No ALPN negotiated"), std::string::npos) << sc;

  srv.Close();
  EXPECT_EQ(done.get().Text(), "http: Server closed");
}

// Requests that arrive together in one TLS record are all answered (the second waits in
// the TLS layer, not on the socket), and large bodies cross in both directions whole.
TEST_F(TLSTest, PipelinedAndLargeTransfers) {
  auto [cert, err] = X509KeyPair(certA_, keyA_);
  ASSERT_FALSE(err) << err;
  auto config = std::make_shared<TLSConfig>();
  config->Certificates.push_back(cert);
  Server srv;
  srv.Handler = MakeHandler([](ResponseWriter& w, Request& r) {
    std::string body;
    ReadAll(*r.Body, &body);
    if (r.Url.Path == "/big") {
      std::string big(3 << 20, 'x');
      for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
      w.Header().Set("Content-Length", std::to_string(big.size()));
      w.Write(big);
      return;
    }
    w.Write(r.Url.Path + ":" + std::to_string(body.size()));
  });
  auto [inner, lerr] = Listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(lerr);
  std::string port = inner->Addr().substr(inner->Addr().rfind(':') + 1);
  auto done = std::async(std::launch::async, [&, l = NewTLSListener(inner, config)] { return srv.Serve(l); });
  const std::string client = R"PY(
import hashlib, socket, ssl, sys
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20), server_hostname="localhost")
up = b"u" * (2 << 20)
s.sendall(b"GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n"
          + b"POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(up) + up
          + b"GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
data = b""
while True:
    d = s.recv(1 << 16)
    if not d: break
    data += d
for want in (b"/one:0", b"/two:0", b"/up:%d" % len(up)):
    print(want.decode(), want in data)
body = data[data.rindex(b"\r\n\r\n") + 4:]
print("big", hashlib.sha256(body).hexdigest()[:16], len(body))
)PY";
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  std::ofstream(dir_ + "/client.py") << client;
  std::ofstream(dir_ + "/big") << big;
  std::string want = run("sha256sum " + dir_ + "/big").substr(0, 16);
  EXPECT_EQ(run("timeout 60 python3 " + dir_ + "/client.py " + port + " 2>&1"),
            "/one:0 True\n/two:0 True\n/up:2097152 True\nbig " + want + " 3145728\n");
  srv.Close();
  done.get();
}

}  // namespace
}  // namespace platform::http
