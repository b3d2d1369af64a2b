/*
 * Exercises connection ids, request contexts, the error callback and fault recovery. The id cases
 * feed fixed CRC values to wsIdFrom, because wsId mixes in random bytes and the clock. The context
 * cases build requests from one sample and check what is copied, shared or owned. The threaded
 * cases join their threads before reading results, and the logging cases capture standard output
 * around a single call.
 */
#include "mirel/httputil.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mirel {
namespace {

// For CRC 0x12345678 and sequence 4294967295, the low 32 bits read as -1, the OR leaves -1, and
// negation gives 1.
TEST(WsId, LowHalfIsSignExtendedSequence) {
  struct Case {
    uint32_t crc;
    int64_t seq;
    int64_t want;
  };
  const Case cases[] = {
      // Bit 31 set: the high half is all ones whatever the CRC, and the result is negated.
      {0x00000000u, 2147483648LL, 2147483648LL},
      {0xDEADBEEFu, 2147483648LL, 2147483648LL},
      {0x12345678u, 4294967295LL, 1},
      // Bit 31 clear and CRC bit 31 clear: CRC above, sequence below.
      {0x00000001u, 7, (int64_t{1} << 32) | 7},
      {0x7FFFFFFFu, 2147483647LL, (int64_t{0x7FFFFFFF} << 32) | 2147483647LL},
      // Only the low 32 bits of the sequence count.
      {0x00000002u, (int64_t{5} << 32) | 9, (int64_t{2} << 32) | 9},
      // CRC bit 31 set, sequence bit 31 clear: negative, so negated.
      {0x80000001u, 1, -static_cast<int64_t>((uint64_t{0x80000001u} << 32) | 1)},
      // The one value without a positive counterpart comes back as it is.
      {0x80000000u, 0, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wsIdFrom(c.crc, c.seq), c.want) << std::hex << "crc " << c.crc << " seq " << c.seq;
  }
  // With the real CRC, the two sequence numbers whose result does not depend on it.
  EXPECT_EQ(wsId(2147483648LL), 2147483648LL);
  EXPECT_EQ(wsId(4294967295LL), 1);
}

// Path and RequestURI differ, so a mix-up between them would show. Referer has two values, of
// which the context must report the first.
platform::http::Request sampleRequest() {
  platform::http::Request r;
  r.Method = "GET";
  r.Url.Path = "docs/a.html";
  r.RequestURI = "/docs/a.html?x=1";
  r.Host = "example.test:8080";
  r.RemoteAddr = "127.0.0.1:5555";
  r.Header->Set("User-Agent", "ua/1");
  r.Header->Add("Referer", "http://r1/");
  r.Header->Add("Referer", "http://r2/");
  return r;
}

TEST(HttpContext, CopiesRequestFactsAndSharesHeader) {
  auto r = sampleRequest();
  auto ctx = newHttpContext(nullptr, r);
  // Passing the request as an lvalue picks the borrowing overload; equal addresses show that no
  // copy was made.
  EXPECT_EQ(&ctx->Request(), &r);
  EXPECT_EQ(ctx->w, nullptr);
  const HttpInfo& info = *ctx->ReqInfo;
  EXPECT_EQ(info.Path, "docs/a.html");
  EXPECT_EQ(info.Uri, "/docs/a.html?x=1");
  EXPECT_EQ(info.Method, "GET");
  EXPECT_EQ(info.Host, "example.test:8080");
  EXPECT_EQ(info.RemoteAddr, "127.0.0.1:5555");
  EXPECT_EQ(info.UserAgent, "ua/1");
  EXPECT_EQ(info.Referer, "http://r1/");
  r.Header->Set("X-Later", "1");  // one map, not a copy
  EXPECT_EQ(info.Header->Get("X-Later"), "1");

  const Websocket& ws = *ctx->WS;
  EXPECT_TRUE(ws._rbody.empty());
  EXPECT_EQ(ws.Conn, nullptr);
  EXPECT_FALSE(ws.Error);
  EXPECT_FALSE(ws._OnError);
  EXPECT_NE(ws._mutex, nullptr);
  EXPECT_FALSE(ws._doErrorFunc);
}

TEST(HttpContext, OwningContextKeepsItsRequest) {
  std::weak_ptr<platform::http::Request> weak;
  std::shared_ptr<HttpContext> ctx;
  {
    // The block ends the test's own reference to the request, so afterwards only the context can
    // keep it alive.
    auto r = std::make_shared<platform::http::Request>(sampleRequest());
    weak = r;
    ctx = newHttpContext(nullptr, r);
  }
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(ctx->Request().RequestURI, "/docs/a.html?x=1");
}

TEST(HttpContext, ConcurrentContextsDrawDistinctSequenceNumbers) {
  constexpr int kThreads = 4, kEach = 500;
  // Sized up front, so each thread appends to its own inner vector and the outer one never
  // reallocates.
  std::vector<std::vector<int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) seen[t].push_back(nextSeq());
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  // A set drops duplicates, so the size reaches 4 * 500 = 2000 only if no number was handed out
  // twice.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(Websocket, CloseWithoutConnectionReturnsError) {
  auto ws = NewWebsocket(42);
  EXPECT_EQ(ws->Id, 42);
  EXPECT_TRUE(ws->Close());
}

TEST(Websocket, ErrorCallbackRunsOnceAndOnlyWithError) {
  auto ws = NewWebsocket(1);
  int calls = 0;
  kettrin::Error seen;
  ws->_OnError = [&](Websocket& w) {
    calls++;
    seen = w.Error;
  };
  // Without an error the call returns before it sets _doErrorFunc, so the one permitted run is
  // still available later.
  ws->_onErrorChan();  // no error yet
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(ws->_doErrorFunc);

  ws->Error = kettrin::EOF_();
  std::vector<std::thread> threads;
  // All but one of the racing calls find the flag set, either at once or after waiting for _mutex,
  // so calls can be a plain int.
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { ws->_onErrorChan(); });
  for (auto& t : threads) t.join();
  ws->_onErrorChan();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, kettrin::EOF_());
}

// The callback throws while _onErrorChan holds _mutex, so the lock guard has to release it during
// unwinding.
TEST(Websocket, FaultInErrorCallbackIsLoggedAndReleasesMutex) {
  auto ws = NewWebsocket(1);
  ws->Error = kettrin::Error("broken");
  ws->_OnError = [](Websocket&) { throw std::runtime_error("callback fault"); };
  ::testing::internal::CaptureStdout();
  ws->_onErrorChan();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("callback fault\n"), std::string::npos) << out;
  EXPECT_TRUE(ws->_mutex->try_lock());
  // Destroying a locked mutex is undefined, so it is released before ws goes away.
  ws->_mutex->unlock();
}

TEST(MyRecover, LogsFaultTextAsOneErrorLine) {
  struct Case {
    std::function<void()> fn;
    std::string line;  // expected ending of the logged line; empty: nothing logged
  };
  const Case cases[] = {
      {[] {}, ""},
      {[] { throw std::runtime_error("boom"); }, "boom\n"},
      {[] { throw std::string("text fault"); }, "text fault\n"},
      {[] { throw 7; }, "unknown fault\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    myRecover(c.fn);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.line.empty()) {
      EXPECT_EQ(out, "");
      continue;
    }
    // One line: date, time with microseconds, then the message.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(out.size() > c.line.size() && out.compare(out.size() - c.line.size(), c.line.size(), c.line) == 0)
        << out;
    // None of the messages contains a dot, so one found here comes from the microseconds in the
    // prefix.
    EXPECT_NE(out.find('.'), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace mirel
