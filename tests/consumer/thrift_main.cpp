// A service of someone else's on the framework's Thrift processor routes: the Calc service
// (calc.thrift) in the binary protocol on "/rpc/binary" and the JSON one on "/rpc/json". It
// serves on a free loopback port, calls itself with Thrift's own HTTP client and exits 0
// when every answer was right.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/THttpClient.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "Calc.h"
#include "mirel/mirel.hpp"
#include "mirel/processor.hpp"

namespace thrift = apache::thrift;

namespace {

// ---- The application.

class calcHandler : public calc::CalcIf {
 public:
  explicit calcHandler(std::shared_ptr<mirel::HttpContext> ctx) : _ctx(std::move(ctx)) {}

  int32_t add(int32_t a, int32_t b) override {
    int64_t sum = int64_t{a} + b;
    if (sum > std::numeric_limits<int32_t>::max() || sum < std::numeric_limits<int32_t>::min()) {
      calc::Overflow o;
      o.why = "does not fit in 32 bits";
      throw o;
    }
    return static_cast<int32_t>(sum);
  }
  void caller(std::string& out) override { out = _ctx->ReqInfo->RemoteAddr; }

 private:
  std::shared_ptr<mirel::HttpContext> _ctx;
};

class calcHandlers : public calc::CalcIfFactory {
 public:
  calc::CalcIf* getHandler(const thrift::TConnectionInfo& info) override {
    return new calcHandler(mirel::HttpContextOf(info));
  }
  void releaseHandler(calc::CalcIf* h) override { delete h; }
};

std::shared_ptr<mirel::Mirel> makeServer() {
  auto m = mirel::NewMirel();
  auto processor =
      mirel::NewPerCallProcessor(std::make_shared<calc::CalcProcessorFactory>(std::make_shared<calcHandlers>()));
  m->AddBinaryProcessor("/rpc/binary", processor);
  m->AddProcessor("/rpc/json", processor);
  return m;
}

// ---- The checks.

int failures = 0;

void expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) failures++;
}

template <class Protocol>
void check(int port, const std::string& route) {
  auto socket = std::make_shared<thrift::transport::TSocket>("127.0.0.1", port);
  socket->setRecvTimeout(10000);  // a call that hangs fails instead
  auto http = std::make_shared<thrift::transport::THttpClient>(socket, "127.0.0.1", route);
  calc::CalcClient client(std::make_shared<Protocol>(http));
  try {
    http->open();
    expect(client.add(2, 3) == 5, route + ": add");
    bool overflow = false;
    try {
      client.add(std::numeric_limits<int32_t>::max(), 1);
    } catch (const calc::Overflow& o) {
      overflow = o.why == "does not fit in 32 bits";
    }
    expect(overflow, route + ": declared exception");
    std::string from;
    client.caller(from);
    expect(from.starts_with("127.0.0.1:"), route + ": handler reaches the request (" + from + ")");
    http->close();
  } catch (const std::exception& e) {
    expect(false, route + ": " + e.what());
  }
}

}  // namespace

int main() {
  auto m = makeServer();
  std::promise<int> port;
  m->SetOnListening([&](const std::string& addr) { port.set_value(std::stoi(addr.substr(addr.rfind(':') + 1))); });
  auto served = std::async(std::launch::async, [&] { return m->HttpStart("127.0.0.1:0"); });

  auto p = port.get_future();
  if (p.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    int n = p.get();
    check<thrift::protocol::TBinaryProtocol>(n, "/rpc/binary");
    check<thrift::protocol::TJSONProtocol>(n, "/rpc/json");
  } else {
    expect(false, "server listening");
  }
  m->Close();
  // Bounded: a server that does not stop ends the run with its cause, not the runner's limit.
  if (served.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::printf("FAILED: the server stopped within 60 s of Close\nthrift consumer: checks failed\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("%s\n", failures == 0 ? "thrift consumer: all checks passed" : "thrift consumer: checks failed");
  return failures == 0 ? 0 : 1;
}
