/*
 * Implements the Echo service and offers it over HTTP in three protocols. The three routes share
 * one per-call processor, whose factory builds each handler from the HttpContext found through the
 * call's connection info. The handler holds that context for whoami to read.
 */
#include "examples/thrift/echo_service.hpp"

#include <limits>

#include "Echo.h"
#include "mirel/processor.hpp"

namespace example {

namespace {

class echoHandler : public EchoIf {
 public:
  explicit echoHandler(std::shared_ptr<mirel::HttpContext> ctx) : _ctx(std::move(ctx)) {}

  void echo(std::string& out, const std::string& text) override { out = text; }

  void whoami(Caller& out, const std::string& header) override {
    out.remoteAddr = _ctx->ReqInfo->RemoteAddr;
    out.header = _ctx->ReqInfo->Header->Get(header);
    out.connectionId = _ctx->WS->Id;
  }

  int32_t add(int32_t a, int32_t b) override {
    // Added in 64 bits, where two 32-bit values cannot overflow: 2147483647 + 1 gives 2147483648,
    // above the maximum, so the caller gets Refused.
    int64_t sum = int64_t{a} + b;
    if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max()) {
      Refused r;
      r.reason = "the sum does not fit in 32 bits";
      throw r;
    }
    return static_cast<int32_t>(sum);
  }

 private:
  std::shared_ptr<mirel::HttpContext> _ctx;
};

class echoHandlers : public EchoIfFactory {
 public:
  EchoIf* getHandler(const apache::thrift::TConnectionInfo& info) override {
    return new echoHandler(mirel::HttpContextOf(info));
  }
  // Frees what getHandler allocated with new.
  void releaseHandler(EchoIf* handler) override { delete handler; }
};

}  // namespace

void AddEchoRoutes(mirel::Mirel& m) {
  auto processor =
      mirel::NewPerCallProcessor(std::make_shared<EchoProcessorFactory>(std::make_shared<echoHandlers>()));
  m.AddProcessor(kJsonRoute, processor);
  m.AddBinaryProcessor(kBinaryRoute, processor);
  m.AddCompactProcessor(kCompactRoute, processor);
}

}  // namespace example
