// The Echo service on a real server, called by stock Thrift clients: Python's THttpClient in
// the three protocols, the npm thrift package's HTTP client in JSON, and Thrift's own C++
// THttpClient; then requests no client would send, which must each produce one error line
// and an empty answer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/THttpClient.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Echo.h"
#include "examples/thrift/echo_service.hpp"
#include "mirel/testing/httpclient.hpp"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TJSONProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct kind {
  const char* name;  // as the Python client names it
  const char* route;
};
const kind kKinds[] = {
    {"json", example::kJsonRoute}, {"binary", example::kBinaryRoute}, {"compact", example::kCompactRoute}};

std::shared_ptr<TProtocol> protocolFor(const std::string& name, std::shared_ptr<TTransport> t) {
  if (name == "json") return std::make_shared<TJSONProtocol>(t);
  if (name == "binary") return std::make_shared<TBinaryProtocol>(t);
  return std::make_shared<TCompactProtocol>(t);
}

// Runs a command of ours (fixed paths and a port number) and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return out;
}

size_t errorLines(const std::string& log) {
  size_t n = 0;
  for (const auto& l : lines(log)) n += l.find("processorHandler Error:") != std::string::npos;
  return n;
}

// The bytes of one call, as a client of the given protocol sends them.
std::string encodedEcho(const std::string& protocol, const std::string& text) {
  auto buf = std::make_shared<TMemoryBuffer>();
  example::EchoClient(protocolFor(protocol, buf)).send_echo(text);
  return buf->getBufferAsString();
}

std::string post(const std::string& route, const std::string& body, bool withLength = true) {
  std::string r = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// A POST whose body goes in chunks of 7 bytes, without a declared length.
std::string chunkedPost(const std::string& route, const std::string& body) {
  std::string r = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                  "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t pos = 0; pos < body.size(); pos += 7) {
    std::string piece = body.substr(pos, 7);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    r += size + piece + "\r\n";
  }
  return r + "0\r\n\r\n";
}

// A binary echo call whose text declares the 4-byte length given, followed by 3 bytes.
std::string absurdString(const char (&length)[5]) {
  std::string call = encodedEcho("binary", "");
  // Message header (version, name "echo", sequence id), then the text field's header.
  return call.substr(0, 16) + std::string("\x0b\x00\x01", 3) + std::string(length, 4) + "abc";
}

class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto m = mirel::NewMirel();
    m->SetMaxBytes(example::kMaxBody);
    example::AddEchoRoutes(*m);
    server = new mirel::testing::Running(m);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static int port() { return server->Port(); }
  static std::string url(const char* route) { return "http://127.0.0.1:" + std::to_string(port()) + route; }

  static inline mirel::testing::Running* server = nullptr;
};

// What every well-behaved client must get back; `who` is the X-Caller value it sends.
void expectAnswers(const std::string& out, const std::string& greeting, const std::string& who) {
  auto got = lines(out);
  ASSERT_EQ(got.size(), 4u) << out;
  EXPECT_EQ(got[0], "echo:" + greeting);
  EXPECT_THAT(got[1], StartsWith("whoami:127.0.0.1:"));
  EXPECT_THAT(got[1], HasSubstr("|" + who + "|"));
  EXPECT_EQ(got[2], "add:42");
  EXPECT_EQ(got[3], "refused:the sum does not fit in 32 bits");
}

TEST_F(Interop, PythonClientInEachProtocol) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    ::testing::internal::CaptureStdout();
    std::string out = run("/usr/bin/python3 " CLIENTS_DIR "/echo_client.py " GEN_PY_DIR " " + url(k.route) + " " +
                          k.name);
    std::string log = ::testing::internal::GetCapturedStdout();
    expectAnswers(out, "hello from python", std::string("python ") + k.name);
    EXPECT_EQ(errorLines(log), 0u) << log;
  }
}

TEST_F(Interop, NodeClientInJson) {
  if (!std::filesystem::exists(NODE_MODULES_DIR "/thrift")) GTEST_SKIP() << "npm packages not installed";
  std::string out = run("NODE_PATH=" GEN_JS_DIR ":" NODE_MODULES_DIR " node " CLIENTS_DIR "/echo_client.js " +
                        std::to_string(port()) + " " + example::kJsonRoute);
  expectAnswers(out, "hello from node", "node json");
}

TEST_F(Interop, CppHttpClientInEachProtocol) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port());
    socket->setRecvTimeout(30000);  // a bound on a broken server
    auto http = std::make_shared<apache::thrift::transport::THttpClient>(socket, "127.0.0.1", k.route);
    example::EchoClient client(protocolFor(k.name, http));
    http->open();
    std::string text;
    client.echo(text, std::string(10000, 'c'));
    EXPECT_EQ(text, std::string(10000, 'c'));
    // A second call on the same keep-alive connection.
    example::Caller who;
    client.whoami(who, "Host");
    EXPECT_THAT(who.remoteAddr, StartsWith("127.0.0.1:"));
    EXPECT_EQ(who.header, "127.0.0.1");
    EXPECT_GT(who.connectionId, 0);
    EXPECT_THROW(client.add(-2147483647 - 1, -1), example::Refused);
    http->close();
  }
}

// A call larger than the body limit is cut off: one error line naming the limit, and the
// client gets no reply.
TEST_F(Interop, CallLargerThanTheBodyLimit) {
  ::testing::internal::CaptureStdout();
  std::string out = run("/usr/bin/python3 " CLIENTS_DIR "/echo_client.py " GEN_PY_DIR " " +
                        url(example::kBinaryRoute) + " binary " + std::to_string(example::kMaxBody + 1000));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("failed:"));
  EXPECT_EQ(errorLines(log), 1u) << log;
  EXPECT_THAT(log, HasSubstr("processorHandler Error:http: request body too large\n"));

  // Just under the limit still passes.
  out = run("/usr/bin/python3 " CLIENTS_DIR "/echo_client.py " GEN_PY_DIR " " + url(example::kBinaryRoute) +
            " binary " + std::to_string(example::kMaxBody - 1000));
  EXPECT_EQ(out, "echo-size:" + std::to_string(example::kMaxBody - 1000) + "\n");
}

// Requests no stock client sends: each gets status 200 with an empty body, and the server
// logs exactly one error line for it.
TEST_F(Interop, UnreadableCallsGetAnEmptyAnswer) {
  std::string binaryCall = encodedEcho("binary", "hello");
  std::string compactCall = encodedEcho("compact", "hello");
  struct item {
    const char* name;
    std::string request;
    const char* error;  // the logged error's text, or null when any will do
  } cases[] = {
      {"empty body", post(example::kJsonRoute, ""), "No more data to read."},
      {"binary call on the JSON route", post(example::kJsonRoute, binaryCall), nullptr},
      {"truncated compact call", post(example::kCompactRoute, compactCall.substr(0, compactCall.size() - 3)),
       "No more data to read."},
      {"4 GiB string declared", post(example::kBinaryRoute, absurdString("\xff\xff\xff\xfe")), nullptr},
      {"2 GiB string declared, chunked", chunkedPost(example::kBinaryRoute, absurdString("\x7f\xff\xff\xff")),
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::testing::internal::CaptureStdout();
    mirel::testing::Response res = server->Do(tc.request);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.status, 200) << res.raw;
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.Header("content-type"), "");
    EXPECT_EQ(errorLines(log), 1u) << log;
    if (tc.error) {
      EXPECT_THAT(log, HasSubstr(std::string("processorHandler Error:") + tc.error + "\n"));
    }
  }
}

// Two calls in flight at once: the first stops halfway through its body; the second, on a
// connection of its own, is answered meanwhile; then the first completes.
TEST_F(Interop, ConcurrentCalls) {
  std::string call = encodedEcho("binary", std::string(5000, 'a'));
  std::string head = "POST " + std::string(example::kBinaryRoute) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(call.size()) + "\r\n\r\n";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string first = head + call.substr(0, call.size() / 2);
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));

  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port());
  socket->setRecvTimeout(30000);  // a bound on a server that serves one call at a time
  auto http = std::make_shared<apache::thrift::transport::THttpClient>(socket, "127.0.0.1", example::kBinaryRoute);
  example::EchoClient client(std::make_shared<TBinaryProtocol>(http));
  http->open();
  std::string text;
  client.echo(text, "meanwhile");
  EXPECT_EQ(text, "meanwhile");
  http->close();

  std::string rest = call.substr(call.size() / 2);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string raw;
  char buf[16384];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 30000) > 0) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  mirel::testing::Response res = mirel::testing::parseResponse(raw);
  ASSERT_EQ(res.status, 200) << raw;
  auto in = std::make_shared<TMemoryBuffer>();
  in->write(reinterpret_cast<const uint8_t*>(res.body.data()), static_cast<uint32_t>(res.body.size()));
  example::EchoClient reader(std::make_shared<TBinaryProtocol>(in));
  reader.recv_echo(text);
  EXPECT_EQ(text, std::string(5000, 'a'));
}

}  // namespace
