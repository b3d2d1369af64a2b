#include "mirel/mirel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "mirel/testing/httpclient.hpp"
#include "platform/http/tls_testing.hpp"

namespace mirel {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using testing::Req;
using testing::Running;

// A non-null handler for tests that never look at the answer; HandleFunc refuses a null one.
void noHandler(http::ResponseWriter&, http::Request&) {}

// Every registration operation, given a pattern.
const std::vector<std::pair<const char*, std::function<void(Mirel&, const std::string&)>>>& registrations() {
  // Everything except the pattern is acceptable to the operation, so a throw can only come from
  // the pattern or from the server having started. An operation added here is covered by both
  // tests that loop over the list.
  static const std::vector<std::pair<const char*, std::function<void(Mirel&, const std::string&)>>> ops = {
      {"HandleStatic", [](Mirel& m, const std::string& p) { m.HandleStatic(p, ".", nullptr); }},
      {"HandleStaticFilter", [](Mirel& m, const std::string& p) { m.HandleStaticFilter(p, ".", NewFilter()); }},
      {"Handle", [](Mirel& m, const std::string& p) { m.Handle(p, [](const std::shared_ptr<HttpContext>&) {}); }},
      {"HandleFunc", [](Mirel& m, const std::string& p) { m.HandleFunc(p, noHandler); }},
      {"AddStaticHandler", [](Mirel& m, const std::string& p) { m.AddStaticHandler(stub{p, ".", {}, {}, {}, 0}); }},
      {"AddHandler", [](Mirel& m, const std::string& p) { m.AddHandler(stub{p, "", {}, noHandler, {}, 0}); }},
      {"AddWebsocketHandler", [](Mirel& m, const std::string& p) { m.AddWebsocketHandler(wsStub{p, nullptr}); }},
      {"SetMethod", [](Mirel& m, const std::string& p) { m.SetMethod(p, "POST"); }},
  };
  return ops;
}

TEST(Registration, PatternMustBeginWithSlash) {
  try {
    NewMirel()->HandleStatic("api", "www", nullptr);
    FAIL() << "no fault";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "pattern error,[api] must begin with '/'");
  }
  EXPECT_THROW(newStub("", "", nullptr, nullptr, nullptr, 0), std::invalid_argument);
  for (const auto& [name, op] : registrations()) {
    auto m = NewMirel();
    // The last pattern has a slash, but after a space: patterns are not trimmed before the check.
    for (const char* bad : {"api", "", " /x"}) {
      EXPECT_THROW(op(*m, bad), std::invalid_argument) << name << " [" << bad << "]";
    }
    // Runs on the record that has just refused three patterns, so a refusal must leave it usable.
    // "/" is the shortest pattern accepted.
    EXPECT_NO_THROW(op(*m, "/")) << name;
  }
  auto m = NewMirel();
  EXPECT_EQ(m->_staticHandlers.size(), 0u);
  m->HandleStatic("/", "www", nullptr);
  ASSERT_EQ(m->_staticHandlers.size(), 1u);
  EXPECT_EQ(m->_staticHandlers[0]._pattern, "/");
  EXPECT_EQ(m->_staticHandlers[0]._dir, "www");
  EXPECT_FALSE(m->_staticHandlers[0]._handler);  // no hook, no handler function
  EXPECT_FALSE(m->_staticHandlers[0]._filter);
}

TEST(Registration, ArgumentChecks) {
  auto m = NewMirel();
  EXPECT_THROW(m->Handle("/x", nullptr), std::invalid_argument);
  EXPECT_THROW(m->HandleFunc("/x", nullptr), std::invalid_argument);
  EXPECT_THROW(m->SetMethod("/x", ""), std::invalid_argument);
  // Not empty, but a space cannot be part of an HTTP method.
  EXPECT_THROW(m->SetMethod("/x", "GE T"), std::invalid_argument);
  EXPECT_THROW(m->_addProcessor("/x", nullptr, TtypeJson), std::invalid_argument);
  // A filter whose suffixes were stored without a handler, or without its maps.
  auto unhandled = NewFilter();
  unhandled->suffixMap->Store("js", 1);
  EXPECT_THROW(m->HandleStaticFilter("/x", ".", unhandled), std::invalid_argument);
  auto noMaps = NewFilter();
  noMaps->matchMap = nullptr;
  EXPECT_THROW(m->HandleFunc("/x", noHandler, noMaps), std::invalid_argument);
  // All the refused calls above went to this one record, so empty lists show that arguments are
  // checked before anything is stored.
  EXPECT_TRUE(m->_staticHandlers.empty());
  EXPECT_TRUE(m->_handlers.empty());
  EXPECT_TRUE(m->_methodpattern.empty());
}

TEST(Registration, RefusedAfterStart) {
  auto m = NewMirel();
  m->HandleFunc("/a", noHandler);
  Running s(m);
  for (const auto& [name, op] : registrations()) {
    // std::invalid_argument derives from std::logic_error, so a bad pattern would satisfy this
    // check too. "/late" is well formed, which leaves the started state as the only reason to
    // throw.
    EXPECT_THROW(op(*m, "/late"), std::logic_error) << name;
  }
  EXPECT_THROW(m->SetMaxBytes(10), std::logic_error);
  EXPECT_THROW(m->SetOnListening(nullptr), std::logic_error);
  EXPECT_EQ(m->_maxBytes, 0);
  EXPECT_EQ(m->_handlers.size(), 1u);
}

TEST(Start, CloseEndsServingAndIsLogged) {
  auto m = NewMirel();
  m->HandleFunc("/a", [](http::ResponseWriter& w, http::Request&) { w.Write("a"); });
  ::testing::internal::CaptureStdout();
  // Declared outside the block so that the result outlives the Running object, which is gone
  // before the captured output is read.
  kettrin::Error err;
  {
    Running s(m);
    EXPECT_EQ(s.Do(Req("GET", "/a")).body, "a");
    err = s.Stop();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.Text(), "http: Server closed");
  // Only the end is compared, since the logger puts its own prefix first; the newline count below
  // then proves that nothing else was logged.
  EXPECT_TRUE(out.ends_with(" mirel start error:http: Server closed\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // The record's routes are mounted once: a second start faults in the route table.
  EXPECT_THROW(m->HttpStart("127.0.0.1:0"), std::invalid_argument);
}

TEST(Start, PortInUseIsLoggedAndReturned) {
  auto first = NewMirel();
  Running s(first);
  auto m = NewMirel();
  m->SetOnListening([](const std::string& addr) { ADD_FAILURE() << "listening hook called with " << addr; });
  ::testing::internal::CaptureStdout();
  // Called on the test thread: with the port still held by the first server, listening fails and
  // the call returns instead of blocking.
  kettrin::Error err = m->HttpStart("127.0.0.1:" + std::to_string(s.Port()));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_TRUE(out.ends_with(" mirel start error:" + err.Text() + "\n")) << out;
}

// The hook hands over the real port of a port-0 listener, and a client may connect as soon
// as it runs.
TEST(Start, ListeningHookGivesTheBoundAddressOnce) {
  auto m = NewMirel();
  m->HandleFunc("/a", [](http::ResponseWriter& w, http::Request&) { w.Write("a"); });
  std::promise<std::string> bound;
  std::atomic<int> calls{0};
  m->SetOnListening([&](const std::string& addr) {
    if (calls++ == 0) bound.set_value(addr);
  });
  ::testing::internal::CaptureStdout();
  Running s(m);
  auto f = bound.get_future();
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    s.Stop();
    FAIL() << "the listening hook was not called";
  }
  const std::string addr = f.get();
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  const int port = testing::portOf(addr);
  EXPECT_GT(port, 0);
  EXPECT_EQ(testing::Roundtrip(port, Req("GET", "/a")).body, "a");
  s.Stop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls.load(), 1);
}

// An Error converts to true when it holds an error, so false here means Close succeeded.
TEST(Start, CloseWithoutServingIsHarmless) { EXPECT_FALSE(NewMirel()->Close()); }

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A file that cannot be opened yields an empty string, not an exception; SetUp's assertion
  // relies on that.
  return {std::istreambuf_iterator<char>(f), {}};
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::MakeTempDir("mirel-tls-");
    for (const char* name : {"a", "b"}) {
      // Generated anew for each name, so a.crt and b.key do not belong together, which the
      // mismatch test needs.
      const auto pair = http::testing::SelfSignedPair(http::testing::KeyKind::RSA2048);
      // The temporary stream closes at the end of the statement, so the bytes are on disk before a
      // test reads them.
      std::ofstream(dir + "/" + name + ".crt", std::ios::binary) << pair.cert;
      std::ofstream(dir + "/" + name + ".key", std::ios::binary) << pair.key;
    }
    std::ofstream(dir + "/hello.txt") << "hello tls";
    ASSERT_FALSE(slurp(dir + "/a.crt").empty()) << "no certificate was made";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(Tls, MismatchedKeyPairReturnsAtOnceAndLogsNothing) {
  auto m = NewMirel();
  ::testing::internal::CaptureStdout();
  kettrin::Error err = m->HttpStartTlsBytes("127.0.0.1:0", slurp(dir + "/a.crt"), slurp(dir + "/b.key"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err);
  EXPECT_EQ(out, "");
  // No bound address means the key pair was rejected before a listener was opened.
  EXPECT_TRUE(m->Server->BoundAddr().empty());
}

TEST_F(Tls, ServesHttp11OverTls) {
  auto m = NewMirel();
  m->HandleStatic("/", dir, nullptr);
  kettrin::Error err;
  ::testing::internal::CaptureStdout();
  std::promise<std::string> bound;
  m->SetOnListening([&](const std::string& addr) { bound.set_value(addr); });
  Running s(m, [crt = slurp(dir + "/a.crt"), key = slurp(dir + "/a.key")](Mirel& mi) {
    return mi.HttpStartTlsBytes("127.0.0.1:0", crt, key);
  });
  auto f = bound.get_future();
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    s.Stop();
    FAIL() << "the listening hook was not called";
  }
  int port = testing::portOf(f.get());
  // A client that would take HTTP/2 gets HTTP/1.1: HTTP/2 is not offered.
  http::testing::TLSClient c(port, {.minVersion = 0, .maxVersion = 0, .alpn = {"h2", "http/1.1"}});
  std::string alpn, res;
  if (c.Ok() && c.SendAll("GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
    alpn = c.Alpn();
    res = c.RecvResponse();
  }
  err = s.Stop();
  std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(c.Ok()) << c.Err();
  EXPECT_EQ(alpn, "http/1.1");
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200 ")) << res;
  EXPECT_EQ(http::testing::TLSClient::Body(res), "hello tls");
  ASSERT_NE(m->Server->TLSConfig, nullptr);
  EXPECT_EQ(m->Server->TLSConfig->NextProtos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(m->Server->TLSConfig->Certificates.size(), 1u);
  EXPECT_EQ(err.Text(), "http: Server closed");
  EXPECT_EQ(logged, "");
}

}  // namespace
}  // namespace mirel
