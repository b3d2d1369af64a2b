// WebSocket routes: a pattern on which the server accepts WebSocket connections and hands
// every data frame a client sends to a hook, one call per frame, with one context per
// connection (its WS record holds the connection; WS->Read() is the frame's payload).
//
// Register with HandleWebsocket before a start operation:
//
//   mirel::HandleWebsocket(*m, "/chat", [](const std::shared_ptr<mirel::HttpContext>& c) {
//     c->WS->Conn->SendText(c->WS->Read());
//   }, {.OnError = [](mirel::Websocket& ws) { /* ws.Error says why it ended */ }});
//
// Hooks and callbacks:
// - the message hook runs on the connection's task, never twice at once for one
//   connection; setting WS->Error ends the connection once it returns; a fault it raises is
//   logged on the framework logger and closes the connection;
// - OnOpen runs on a thread of its own when the connection opens, alongside the message
//   hook, and may outlive the connection; a fault it raises is logged;
// - OnError runs at most once per connection, when it ends with WS->Error set (the client
//   closed, the connection broke, a frame was over the limit, a hook set Error or called
//   WS->Close());
// - sends (WS->Conn->SendText / SendBinary) are safe from any hook or thread at once.
// Hooks on a connection's task must never swallow boost::context::detail::forced_unwind (a
// bare `catch (...)` without rethrow): destroying a suspended task unwinds it with that
// exception.
//
// The origin check refuses a handshake whose Origin header is missing, empty or does not
// parse (the word "null" that sandboxed pages send, for one) with a bare 403: no reason,
// no body, nothing logged, whatever OriginFunc would say; OriginFunc cannot let such a
// client in. Browsers always send Origin; other clients (command-line tools, most client
// libraries) must be told to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kettrin/error.hpp"
#include "mirel/httputil.hpp"
#include "mirel/mirel.hpp"
#include "platform/http/http.hpp"
#include "platform/websocket/websocket.hpp"

namespace mirel {

// An origin policy: given the parsed Origin header (null when it did not parse), true
// accepts the handshake.
using OriginPolicy = std::function<bool(const platform::http::URL* origin)>;
// The error callback of a connection.
using WebsocketErrorFunc = std::function<void(Websocket&)>;

// The settings of a WebSocket route; every one may be left unset.
struct WebsocketOptions {
  // When not empty, the Origin header, parsed and formatted back ("scheme://host[:port]"
  // plus any path and query it carried), must equal this text byte for byte.
  std::string Origin{};
  // Asked after Origin has matched; false refuses the handshake. A handshake without an
  // Origin header never reaches it, and one whose Origin does not parse is refused even when
  // it returns true.
  OriginPolicy OriginFunc{};
  // Largest payload of one frame: 0 means 32 MiB, a negative value refuses every data frame.
  int64_t MaxPayloadBytes = 0;
  HttpContextFunc OnOpen{};
  WebsocketErrorFunc OnError{};
};

// The handler of one WebSocket route, mounted as is on the route table.
class wsHandler : public platform::http::Handler {
 public:
  HttpContextFunc httpContextFunc;  // the message hook
  std::string _Origin;
  OriginPolicy _OriginFunc;
  int64_t _MaxPayloadBytes = 0;
  WebsocketErrorFunc _OnError;
  HttpContextFunc _OnOpen;

  // Runs the whole connection, handshake to close, on the calling task.
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;
  // The handshake check: no error accepts. Stores the parsed origin in config.
  kettrin::Error checkOrigin(platform::websocket::Config& config, platform::http::Request& r);
  // Runs one accepted connection until it ends.
  void wsConnFunc(std::shared_ptr<platform::websocket::Conn> conn);
};

// Registers a WebSocket route on pattern whose hook (may be null) receives every data
// frame. Refuses a pattern that does not begin with "/" (std::invalid_argument) and any call
// after start (std::logic_error), like every other registration.
void HandleWebsocket(Mirel& m, const std::string& pattern, HttpContextFunc hook, WebsocketOptions options = {});

// The handler HandleWebsocket mounts, for callers that build their own wsStub.
std::shared_ptr<wsHandler> NewWsHandler(HttpContextFunc hook, WebsocketOptions options = {});

}  // namespace mirel
