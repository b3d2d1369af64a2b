#include "mirel/websocket.hpp"

#include <boost/context/detail/exception.hpp>

#include <atomic>
#include <exception>
#include <utility>

namespace mirel {

namespace http = platform::http;
namespace ws = platform::websocket;

void wsHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  ws::Serve(
      w, r, ws::Config(), [this](ws::Config& c, http::Request& req) { return checkOrigin(c, req); },
      [this](std::shared_ptr<ws::Conn> c) { wsConnFunc(std::move(c)); });
}

kettrin::Error wsHandler::checkOrigin(ws::Config& config, http::Request& r) {
  const std::string origin = r.Header->Get("Origin");
  if (origin.empty()) return kettrin::Error("null origin");
  auto [url, perr] = http::ParseRequestURI(origin);
  if (perr) {
    config.Origin.reset();
  } else {
    config.Origin = url;
  }
  if (!_Origin.empty()) {
    if (perr) return perr;
    if (url.String() != _Origin) return kettrin::Error("error origin");
  }
  if (_OriginFunc) {
    bool ok = false;
    // A faulty policy refuses the handshake rather than taking the connection down with
    // an answer the client cannot read.
    try {
      ok = _OriginFunc(perr ? nullptr : &*config.Origin);
    } catch (const boost::context::detail::forced_unwind&) {
      throw;
    } catch (...) {
      logFault(std::current_exception());
      ok = false;
    }
    if (!ok) return kettrin::Error("error origin");
  }
  return perr;
}

void wsHandler::wsConnFunc(std::shared_ptr<ws::Conn> conn) {
  std::exception_ptr fault;
  std::shared_ptr<Websocket> record;  // set once the error callback is due on the way out
  try {
    auto ctx = newHttpContext(nullptr, std::make_shared<http::Request>(conn->Request()));
    conn->SetMaxPayloadBytes(_MaxPayloadBytes);
    ctx->WS->_OnError = _OnError;
    ctx->WS->Conn = conn;
    if (_OnOpen) {
      http::RunDetached([open = _OnOpen, ctx] { myRecover([&] { open(ctx); }); });
    }
    record = ctx->WS;
    // Error is tested before every receive, so a hook that sets it ends the loop at once.
    // Each frame is received into a buffer that no delivery holds: the previous one is
    // taken again only when nobody but this loop owns it any more (the hook kept no
    // handle), so a stream of small frames allocates nothing per frame while a kept
    // payload never changes. A large one is not taken again, so an idle connection does
    // not hold the biggest frame it ever got twice.
    constexpr size_t kKeepPayloadCapacity = 16 * 1024;
    std::shared_ptr<std::string> delivered, spare;
    while (!record->Error) {
      std::shared_ptr<std::string> next;
      if (spare && spare.use_count() == 1 && spare->capacity() <= kKeepPayloadCapacity) {
        // The last other owner may have let go on another thread: see its reads finished
        // before this loop writes the bytes again. Taking and dropping a reference is an
        // acquiring read-modify-write of the count that its release wrote, where a fence
        // after the plain read of use_count would be invisible to the race detector.
        { std::shared_ptr<std::string> sync = spare; }
        next = std::move(spare);
      } else {
        next = std::make_shared<std::string>();
      }
      spare.reset();
      if (kettrin::Error err = conn->ReceiveInto(*next)) {
        record->Error = err;
        break;
      }
      record->_deliver(Payload(next));
      spare = std::exchange(delivered, std::move(next));
      if (httpContextFunc) httpContextFunc(ctx);
    }
  } catch (const boost::context::detail::forced_unwind&) {
    // The task is being destroyed: nothing may suspend now, so no callback and no close
    // frame; the socket goes with the connection.
    throw;
  } catch (...) {
    fault = std::current_exception();
  }
  if (record) record->_onErrorChan();
  conn->Close();
  if (fault) logFault(fault);
}

std::shared_ptr<wsHandler> NewWsHandler(HttpContextFunc hook, WebsocketOptions options) {
  auto h = std::make_shared<wsHandler>();
  h->httpContextFunc = std::move(hook);
  h->_Origin = std::move(options.Origin);
  h->_OriginFunc = std::move(options.OriginFunc);
  h->_MaxPayloadBytes = options.MaxPayloadBytes;
  h->_OnError = std::move(options.OnError);
  h->_OnOpen = std::move(options.OnOpen);
  return h;
}

void HandleWebsocket(Mirel& m, const std::string& pattern, HttpContextFunc hook, WebsocketOptions options) {
  m.AddWebsocketHandler(wsStub{pattern, NewWsHandler(std::move(hook), std::move(options))});
}

}  // namespace mirel
