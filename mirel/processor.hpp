// Thrift processor routes: one Thrift call per HTTP request, in the JSON, binary or compact
// protocol. The request body is read as it arrives; the reply goes to the response when
// the processor flushes it. Routes are registered with Mirel::AddProcessor (JSON),
// AddBinaryProcessor and AddCompactProcessor (mirel.hpp).
//
// Reaching the request from a service handler. Every call carries a CallContext that holds
// the request's fresh HttpContext under the key "HttpContext". The Thrift library hands the
// per-call pointer of TProcessor::process only to processor event handlers, never to the
// service handler, and a thread-local "current call" would be wrong here: a call runs on
// the request's task, which can suspend inside the handler while another task runs on the
// same thread. So the call context travels with the call's own transport, and a handler
// that needs it is made per call from it:
//
//   class EchoHandler : public EchoIf {  // generated EchoIf
//    public:
//     explicit EchoHandler(std::shared_ptr<mirel::HttpContext> ctx) : ctx_(std::move(ctx)) {}
//     void whoami(std::string& out) override { out = ctx_->ReqInfo->RemoteAddr; }
//     ...
//   };
//   class EchoHandlers : public EchoIfFactory {
//     EchoIf* getHandler(const apache::thrift::TConnectionInfo& info) override {
//       return new EchoHandler(mirel::HttpContextOf(info));
//     }
//     void releaseHandler(EchoIf* h) override { delete h; }
//   };
//   m->AddProcessor("/rpc", mirel::NewPerCallProcessor(
//       std::make_shared<EchoProcessorFactory>(std::make_shared<EchoHandlers>())));
//
// Handlers that do not need the request are served by a plain generated processor
// (std::make_shared<EchoProcessor>(handler)). Processor event handlers receive the call
// context as their void* call context (static_cast<mirel::CallContext*>).
//
// Concurrency: one processor serves every request of its route, concurrently from many
// tasks; a handler factory's getHandler is called concurrently as well.
//
// Errors: a call that cannot be read, a body cut off by the body limit, a failure to write
// the reply, or a processor that reports failure is logged on the framework logger as
// "processorHandler Error:" followed by the error's text; the route sets no status or
// header of its own. Memory is bounded by the body: strings and containers declared larger
// than the body's declared length are refused before anything is allocated for them (for a
// body of unknown length the Thrift configuration's message size bounds them).
#pragma once

#include <memory>
#include <string_view>

#include "mirel/httputil.hpp"

namespace apache::thrift {
class TProcessor;
class TProcessorFactory;
struct TConnectionInfo;
namespace transport {
class TTransport;
}
}  // namespace apache::thrift

namespace mirel {

// The key under which a call context holds the request's HttpContext.
inline constexpr std::string_view kHttpContextKey = "HttpContext";

// The context of one Thrift call: made fresh for the call and dropped with it, not tied to
// anything that outlives the request.
class CallContext {
 public:
  explicit CallContext(std::shared_ptr<HttpContext> httpContext) : _httpContext(std::move(httpContext)) {}

  // The value under key: the request's HttpContext under "HttpContext", none otherwise.
  std::shared_ptr<HttpContext> Value(std::string_view key) const {
    return key == kHttpContextKey ? _httpContext : nullptr;
  }

 private:
  std::shared_ptr<HttpContext> _httpContext;
};

// The call context of the call that runs over this transport (the transport of a processor
// route's protocol), or null for any other transport.
const CallContext* CallContextOf(const apache::thrift::transport::TTransport* transport);
// The call context of the call a processor factory is asked for (TConnectionInfo's
// transport, or else its input protocol's transport), or null outside a processor route.
const CallContext* CallContextOf(const apache::thrift::TConnectionInfo& info);
// The HttpContext of that call, or null outside a processor route.
std::shared_ptr<HttpContext> HttpContextOf(const apache::thrift::TConnectionInfo& info);

// A processor that asks factory for a fresh processor for every call, giving it the call's
// connection information, whose transport carries the call context. With a generated
// processor factory over a handler factory, each call gets a handler of its own that can
// keep the call's HttpContext (see the example above).
std::shared_ptr<apache::thrift::TProcessor> NewPerCallProcessor(
    std::shared_ptr<apache::thrift::TProcessorFactory> factory);

}  // namespace mirel
