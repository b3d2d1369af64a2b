#include "mirel/processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessorTest.h"
#include "mirel/httpserver.hpp"
#include "mirel/mirel.hpp"
#include "platform/http/serve_testing.hpp"
#include "platform/http/socket_testing.hpp"
#include "platform/os/wait_testing.hpp"

// The largest single allocation made through operator new while `trackAllocations` is set:
// shows that a call declaring a huge size allocates no more than its body.
static std::atomic<bool> trackAllocations{false};
static std::atomic<size_t> largestAllocation{0};

// Out of line, so that the compiler does not pair a new expression with free().
[[gnu::noinline]] void* operator new(size_t n) {
  if (trackAllocations.load(std::memory_order_relaxed)) {
    size_t seen = largestAllocation.load(std::memory_order_relaxed);
    while (n > seen && !largestAllocation.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace mirel {
namespace {

namespace http = platform::http;
using apache::thrift::TConnectionInfo;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TJSONProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using mirel_test::ProcessorTestClient;
using mirel_test::ProcessorTestIf;
using mirel_test::ProcessorTestIfFactory;
using mirel_test::ProcessorTestProcessor;
using mirel_test::ProcessorTestProcessorFactory;
using ::testing::AnyOf;
using ::testing::HasSubstr;

class recorder : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  std::pair<size_t, kettrin::Error> Write(std::string_view data) override {
    WriteHeader(200);
    if (writeError) return {0, writeError};
    body.append(data);
    return {data.size(), {}};
  }
  kettrin::Error Flush() override { return {}; }
  bool HeaderWritten() const override { return status != 0; }
  kettrin::Error SendFile(int, int64_t, int64_t) override { return kettrin::Error("not here"); }
  std::pair<std::shared_ptr<http::Conn>, kettrin::Error> Hijack() override {
    return {nullptr, kettrin::Error("not here")};
  }

  http::Header header;
  int status = 0;  // 0: nothing sent by the route
  std::string body;
  kettrin::Error writeError;
};

// A body that arrives in pieces of at most `piece` bytes, as from a slow client.
class pieceBody : public http::Body {
 public:
  pieceBody(std::string data, size_t piece) : _data(std::move(data)), _piece(piece) {}
  std::pair<size_t, kettrin::Error> Read(std::span<char> dst) override {
    if (dst.empty()) return {0, {}};
    if (_pos == _data.size()) return {0, kettrin::EOF_()};
    size_t n = std::min({dst.size(), _piece, _data.size() - _pos});
    std::copy_n(_data.data() + _pos, n, dst.data());
    _pos += n;
    return {n, {}};
  }
  kettrin::Error Close() override { return {}; }

 private:
  std::string _data;
  size_t _piece;
  size_t _pos = 0;
};

// Answers from the call's HttpContext, kept by a handler made for that call.
class contextHandler : public ProcessorTestIf {
 public:
  explicit contextHandler(std::shared_ptr<HttpContext> ctx) : _ctx(std::move(ctx)) {}
  void echo(std::string& out, const std::string& text) override { out = text; }
  void whoami(std::vector<std::string>& out, const std::string& header) override {
    if (!_ctx) throw std::runtime_error("no HttpContext");
    out = {_ctx->ReqInfo->RemoteAddr, _ctx->ReqInfo->Header->Get(header), std::to_string(_ctx->WS->Id)};
  }
  void blob(std::string& out, const std::string& data) override { out = data; }
  void note(const std::string&) override {}

 private:
  std::shared_ptr<HttpContext> _ctx;
};

class contextHandlers : public ProcessorTestIfFactory {
 public:
  ProcessorTestIf* getHandler(const TConnectionInfo& info) override { return new contextHandler(HttpContextOf(info)); }
  void releaseHandler(ProcessorTestIf* h) override { delete h; }
};

std::shared_ptr<apache::thrift::TProcessor> perCallProcessor() {
  return NewPerCallProcessor(std::make_shared<ProcessorTestProcessorFactory>(std::make_shared<contextHandlers>()));
}

std::shared_ptr<TProtocol> protocolFor(TTYPE ttype, std::shared_ptr<TMemoryBuffer> buf) {
  switch (ttype) {
    case TtypeJson:
      return std::make_shared<TJSONProtocol>(buf);
    case TtypeBinary:
      return std::make_shared<TBinaryProtocol>(buf);
    default:
      return std::make_shared<TCompactProtocol>(buf);
  }
}

// A client whose calls are encoded into bytes, and whose replies are decoded from bytes.
struct wire {
  explicit wire(TTYPE t) : ttype(t), out(std::make_shared<TMemoryBuffer>()), client(protocolFor(t, out)) {}
  std::string sent() const { return out->getBufferAsString(); }
  ProcessorTestClient replyClient(const std::string& reply) {
    auto in = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(reply.data())),
                                              static_cast<uint32_t>(reply.size()), TMemoryBuffer::COPY);
    return ProcessorTestClient(protocolFor(ttype, in));
  }
  TTYPE ttype;
  std::shared_ptr<TMemoryBuffer> out;
  ProcessorTestClient client;
};

struct served {
  recorder w;
  std::string log;  // what the framework logger wrote
};

// Runs one request with body through processorHandler. declared: -1 for a body of unknown
// length, else the Content-Length.
served serve(const std::shared_ptr<apache::thrift::TProcessor>& processor, TTYPE ttype, std::string body,
             size_t piece = 1 << 20, int64_t maxBytes = 0, bool declareLength = true) {
  served s;
  http::Request r;
  r.Method = "POST";
  r.RemoteAddr = "127.0.0.1:40123";
  r.Header->Set("X-Caller", "tester");
  r.ContentLength = declareLength ? static_cast<int64_t>(body.size()) : -1;
  r.Body = std::make_shared<pieceBody>(std::move(body), piece);
  if (maxBytes > 0) r.Body = http::MaxBytesReader(s.w, r.Body, maxBytes);
  ::testing::internal::CaptureStdout();
  processorHandler(s.w, r, processor, ttype);
  s.log = ::testing::internal::GetCapturedStdout();
  return s;
}

std::string kindName(const ::testing::TestParamInfo<TTYPE>& info) {
  switch (info.param) {
    case TtypeJson:
      return "Json";
    case TtypeBinary:
      return "Binary";
    default:
      return "Compact";
  }
}

class ProcessorKinds : public ::testing::TestWithParam<TTYPE> {};

// Calls through a route of each kind, with the body arriving in one piece and byte by byte:
// the reply is the response body, nothing is logged and the route sets no header.
TEST_P(ProcessorKinds, CallsReachTheHandlerWithTheirContext) {
  for (size_t piece : {size_t{1} << 20, size_t{1}}) {
    SCOPED_TRACE(piece);
    wire c(GetParam());
    c.client.send_whoami("X-Caller");
    served s = serve(perCallProcessor(), GetParam(), c.sent(), piece);
    EXPECT_EQ(s.log, "");
    EXPECT_EQ(s.w.status, 200);
    EXPECT_TRUE(s.w.header.Empty());
    std::vector<std::string> got;
    c.replyClient(s.w.body).recv_whoami(got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "127.0.0.1:40123");
    EXPECT_EQ(got[1], "tester");
    EXPECT_GT(std::stoll(got[2]), 0);
  }
}

// A string larger than the transport's read buffer, in a body that trickles in.
TEST_P(ProcessorKinds, LargeValuesRoundTrip) {
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  wire c(GetParam());
  c.client.send_blob(big);
  served s = serve(perCallProcessor(), GetParam(), c.sent(), 1000);
  EXPECT_EQ(s.log, "");
  std::string got;
  c.replyClient(s.w.body).recv_blob(got);
  EXPECT_EQ(got, big);
}

// A plain generated processor over one shared handler: no context needed, none missed.
TEST_P(ProcessorKinds, PlainProcessorServes) {
  auto processor = std::make_shared<ProcessorTestProcessor>(std::make_shared<contextHandler>(nullptr));
  wire c(GetParam());
  c.client.send_echo("hello");
  served s = serve(processor, GetParam(), c.sent());
  EXPECT_EQ(s.log, "");
  std::string got;
  c.replyClient(s.w.body).recv_echo(got);
  EXPECT_EQ(got, "hello");
}

TEST_P(ProcessorKinds, OnewayCallAnswersNothing) {
  wire c(GetParam());
  c.client.send_note("x");
  served s = serve(perCallProcessor(), GetParam(), c.sent());
  EXPECT_EQ(s.log, "");
  EXPECT_EQ(s.w.status, 0);
  EXPECT_EQ(s.w.body, "");
}

// Every way a call can fail to be read ends in exactly one error line and an answer with no
// status or header of the route's own.
TEST_P(ProcessorKinds, UnreadableCallsLogOneLine) {
  wire c(GetParam());
  c.client.send_echo(std::string(100, 'a'));
  std::string call = c.sent();
  // A binary call, except on the binary route, where a JSON one stands in as the stranger.
  wire other(GetParam() == TtypeBinary ? TtypeJson : TtypeBinary);
  other.client.send_echo("hello");

  struct item {
    const char* name;
    std::string body;
    int64_t maxBytes;
    const char* text;  // a part of the logged error, or null when any text will do
  } cases[] = {
      {"empty body", "", 0, "No more data to read."},
      {"truncated", call.substr(0, call.size() / 2), 0, nullptr},
      {"cut by the body limit", call, static_cast<int64_t>(call.size() / 2), "http: request body too large"},
      {"another protocol", other.sent(), 0, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    served s = serve(perCallProcessor(), GetParam(), tc.body, 7, tc.maxBytes);
    EXPECT_THAT(s.log, HasSubstr("processorHandler Error:"));
    if (tc.text) {
      EXPECT_THAT(s.log, HasSubstr(std::string("processorHandler Error:") + tc.text));
    }
    EXPECT_EQ(std::count(s.log.begin(), s.log.end(), '\n'), 1) << s.log;
    EXPECT_TRUE(s.w.header.Empty() || s.w.header.Has("Connection")) << "only the body limit may ask to close";
  }
}

// The message header of an echo call, then a string field whose declared length is far
// beyond the body: refused without an allocation the size of the declaration, whether the
// body's length is declared or not.
TEST_P(ProcessorKinds, AbsurdDeclaredLengthsAreRefused) {
  std::vector<std::string> bodies;
  switch (GetParam()) {
    case TtypeBinary: {
      std::string head = std::string("\x80\x01\x00\x01", 4) + std::string("\x00\x00\x00\x04", 4) + "echo" +
                         std::string("\x00\x00\x00\x01", 4) + std::string("\x0b\x00\x01", 3);
      bodies.push_back(head + std::string("\xff\xff\xff\xff", 4) + "abc");  // 4 GiB - 1, read as negative
      bodies.push_back(head + std::string("\x7f\xff\xff\xff", 4) + "abc");  // 2 GiB - 1
      bodies.push_back(head + std::string("\x04\x00\x00\x00", 4) + "abc");  // 64 MiB
      break;
    }
    case TtypeCompact: {
      std::string head = std::string("\x82\x21\x01\x04", 4) + "echo" + std::string("\x18", 1);
      bodies.push_back(head + std::string("\xff\xff\xff\xff\x0f", 5) + "abc");  // 4 GiB - 1
      bodies.push_back(head + std::string("\xff\xff\xff\xff\x07", 5) + "abc");  // 2 GiB - 1
      bodies.push_back(head + std::string("\x80\x80\x80\x20", 4) + "abc");      // 64 MiB
      break;
    }
    default:
      bodies.push_back(R"([1,"echo",1,1,{"1":{"str":")" + std::string(5000, 'a'));
      bodies.push_back(R"([1,"echo",1,1,{"1":{"lst":["str",2147483647,"a"]}}])");
      break;
  }
  for (bool declareLength : {true, false}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(::testing::Message() << "declared " << declareLength << " body " << body.size());
      largestAllocation = 0;
      trackAllocations = true;
      served s = serve(perCallProcessor(), GetParam(), body, 1 << 20, 0, declareLength);
      trackAllocations = false;
      EXPECT_THAT(s.log, HasSubstr("processorHandler Error:"));
      EXPECT_EQ(std::count(s.log.begin(), s.log.end(), '\n'), 1) << s.log;
      EXPECT_LT(largestAllocation.load(), size_t{1} << 20);
      if (GetParam() == TtypeCompact) {
        // The compact protocol sets a string's room aside (outside operator new) once its
        // length passes the string limit: that limit must be the body's, also when the body
        // came without a length.
        EXPECT_THAT(s.log, AnyOf(HasSubstr("size limit"), HasSubstr("Negative size")));
      }
    }
  }
}

// A reply that cannot be written is an error like any other.
TEST_P(ProcessorKinds, WriteFailureIsLogged) {
  wire c(GetParam());
  c.client.send_echo("hello");
  served s;
  http::Request r;
  std::string body = c.sent();
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = std::make_shared<pieceBody>(body, 1 << 20);
  s.w.writeError = kettrin::Error("write: broken pipe");
  ::testing::internal::CaptureStdout();
  processorHandler(s.w, r, perCallProcessor(), GetParam());
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("processorHandler Error:write: broken pipe\n"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProcessorKinds, ::testing::Values(TtypeJson, TtypeBinary, TtypeCompact), kindName);

// Two calls in flight at once on one processor: each handler waits inside its call until
// both are in, and each sees its own request.
TEST(Processor, ConcurrentCallsHaveTheirOwnContext) {
  platform::os::testing::Meeting meet(2);
  class meetingHandler : public contextHandler {
   public:
    meetingHandler(std::shared_ptr<HttpContext> ctx, platform::os::testing::Meeting& b) : contextHandler(ctx), _b(b) {}
    void whoami(std::vector<std::string>& out, const std::string& header) override {
      _b.ArriveAndWait("both calls to be in");
      contextHandler::whoami(out, header);
    }
    platform::os::testing::Meeting& _b;
  };
  class factory : public ProcessorTestIfFactory {
   public:
    explicit factory(platform::os::testing::Meeting& b) : _b(b) {}
    ProcessorTestIf* getHandler(const TConnectionInfo& info) override {
      return new meetingHandler(HttpContextOf(info), _b);
    }
    void releaseHandler(ProcessorTestIf* h) override { delete h; }
    platform::os::testing::Meeting& _b;
  };
  auto processor = NewPerCallProcessor(
      std::make_shared<ProcessorTestProcessorFactory>(std::make_shared<factory>(meet)));

  std::vector<std::string> got[2];
  std::thread callers[2];
  for (int i = 0; i < 2; i++) {
    callers[i] = std::thread([&, i] {
      wire c(TtypeBinary);
      c.client.send_whoami("X-Caller");
      recorder w;
      http::Request r;
      r.RemoteAddr = "127.0.0.1:" + std::to_string(50000 + i);
      r.Header->Set("X-Caller", "caller" + std::to_string(i));
      std::string body = c.sent();
      r.ContentLength = static_cast<int64_t>(body.size());
      r.Body = std::make_shared<pieceBody>(body, 1 << 20);
      processorHandler(w, r, processor, TtypeBinary);
      c.replyClient(w.body).recv_whoami(got[i]);
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(got[i].size(), 3u);
    EXPECT_EQ(got[i][0], "127.0.0.1:" + std::to_string(50000 + i));
    EXPECT_EQ(got[i][1], "caller" + std::to_string(i));
  }
  EXPECT_NE(got[0][2], got[1][2]);
}

TEST(Processor, HttpContextOfIsNullOutsideARoute) {
  TConnectionInfo info{};
  EXPECT_EQ(HttpContextOf(info), nullptr);
  auto buf = std::make_shared<TMemoryBuffer>();
  info.transport = buf;
  info.input = std::make_shared<TBinaryProtocol>(buf);
  EXPECT_EQ(HttpContextOf(info), nullptr);
}

TEST(Processor, CallContextHoldsOnlyTheHttpContext) {
  auto hc = std::make_shared<HttpContext>();
  CallContext c(hc);
  EXPECT_EQ(c.Value("HttpContext"), hc);
  EXPECT_EQ(c.Value("httpcontext"), nullptr);
  EXPECT_EQ(c.Value(""), nullptr);
}

TEST(Processor, RegistrationChoosesTheKindAndRefusesOthers) {
  auto m = NewMirel();
  auto p = perCallProcessor();
  m->AddProcessor("/json", p);
  m->AddBinaryProcessor("/binary", p);
  m->AddCompactProcessor("/compact", p);
  ASSERT_EQ(m->_processors.size(), 3u);
  EXPECT_EQ(m->_processors[0]._ttype, TtypeJson);
  EXPECT_EQ(m->_processors[1]._ttype, TtypeBinary);
  EXPECT_EQ(m->_processors[2]._ttype, TtypeCompact);
  EXPECT_EQ(m->_processors[1]._pattern, "/binary");

  for (TTYPE bad : {0, 4, -1}) {
    EXPECT_THROW(m->_addProcessor("/bad", p, bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(m->AddProcessor("rpc", p), std::invalid_argument);
  EXPECT_THROW(m->AddProcessor("/none", nullptr), std::invalid_argument);
  EXPECT_EQ(m->_processors.size(), 3u);
}

// Through the route handler's dispatch: a route that also has a hook runs only its
// processor, and the body limit applies to the call.
TEST(Processor, DispatchRunsOnlyTheProcessorBehindTheBodyLimit) {
  auto m = NewMirel();
  wire c(TtypeCompact);
  c.client.send_echo(std::string(500, 'e'));
  std::string call = c.sent();
  struct item {
    const char* name;
    int64_t maxBytes;
    bool answered;
  } cases[] = {{"no limit", 0, true}, {"limit above the call", 10000, true}, {"limit below the call", 100, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool hookRan = false;
    stub s = newStub("/rpc", "", nullptr, [&](http::ResponseWriter&, http::Request&) { hookRan = true; },
                     perCallProcessor(), TtypeCompact);
    httpHandler h(tc.maxBytes, s, nullptr, m.get());
    recorder w;
    http::Request r;
    r.ContentLength = static_cast<int64_t>(call.size());
    r.Body = std::make_shared<pieceBody>(call, 1 << 20);
    ::testing::internal::CaptureStdout();
    h.ServeHTTP(w, r);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(hookRan);
    if (tc.answered) {
      EXPECT_EQ(log, "");
      std::string got;
      c.replyClient(w.body).recv_echo(got);
      EXPECT_EQ(got, std::string(500, 'e'));
    } else {
      EXPECT_THAT(log, HasSubstr("processorHandler Error:http: request body too large\n"));
      EXPECT_EQ(w.body, "");
    }
  }
}

// A route record made by hand with a kind no factory exists for: its calls are answered
// with the error line, not a fault.
TEST(Processor, UnknownKindAtRequestTimeLogsAnError) {
  served s = serve(perCallProcessor(), 9, "x");
  EXPECT_THAT(s.log, HasSubstr("processorHandler Error:mirel: unknown protocol kind 9\n"));
  EXPECT_EQ(s.w.status, 0);
}

// A Thrift handler that blocks its thread (a database call, say) delays only its own call:
// another call on the same io thread, over a connection made meanwhile, is answered.
TEST(Processor, BlockedHandlerDelaysOnlyItsOwnCall) {
  struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
  } g;
  class blockingHandler : public contextHandler {
   public:
    blockingHandler(std::shared_ptr<HttpContext> ctx, gate& g) : contextHandler(ctx), _g(g) {}
    void echo(std::string& out, const std::string& text) override {
      if (text == "block") {
        std::unique_lock l(_g.m);
        _g.entered = true;
        _g.cv.notify_all();
        _g.cv.wait(l, [&] { return _g.open; });
      }
      out = text;
    }
    gate& _g;
  };
  class factory : public ProcessorTestIfFactory {
   public:
    explicit factory(gate& g) : _g(g) {}
    ProcessorTestIf* getHandler(const TConnectionInfo& info) override { return new blockingHandler(HttpContextOf(info), _g); }
    void releaseHandler(ProcessorTestIf* h) override { delete h; }
    gate& _g;
  };
  auto m = NewMirel();
  m->AddBinaryProcessor("/rpc", NewPerCallProcessor(std::make_shared<ProcessorTestProcessorFactory>(
                                    std::make_shared<factory>(g))));
  m->Server->IoThreads = 1;
  std::promise<int> port;
  m->SetOnListening([&](const std::string& addr) { port.set_value(std::stoi(addr.substr(addr.rfind(':') + 1))); });
  auto served = std::async(std::launch::async, [&] { return m->HttpStart("127.0.0.1:0"); });
  const int p = platform::os::testing::WaitFor(port.get_future(), "the server to listen");

  auto call = [p](const std::string& text) {
    wire c(TtypeBinary);
    c.client.send_echo(text);
    const std::string body = c.sent();
    platform::http::testing::LoopbackSocket s(p, false, 20);
    s.SendAll("POST /rpc HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
    const std::string all = s.RecvAll();
    const size_t at = all.find("\r\n\r\n");
    if (at == std::string::npos) return std::string("no answer");
    std::string got;
    c.replyClient(all.substr(at + 4)).recv_echo(got);
    return got;
  };
  auto blocked = std::async(std::launch::async, [&] { return call("block"); });
  // However the test ends, the handler is let go and serving ended before the waits for
  // the call and for the start operation.
  platform::http::testing::OnExit release([&] {
    {
      std::lock_guard l(g.m);
      g.open = true;
    }
    g.cv.notify_all();
    if (served.valid()) m->Close();
  });
  {
    std::unique_lock l(g.m);
    ASSERT_TRUE(g.cv.wait_for(l, std::chrono::seconds(20), [&] { return g.entered; }));
  }
  EXPECT_EQ(call("quick"), "quick");
  {
    std::lock_guard l(g.m);
    g.open = true;
  }
  g.cv.notify_all();
  EXPECT_EQ(blocked.get(), "block");
  m->Close();
  EXPECT_EQ(platform::os::testing::WaitFor(served, "the start operation to return once the server was closed").Text(),
            "http: Server closed");
}

}  // namespace
}  // namespace mirel
