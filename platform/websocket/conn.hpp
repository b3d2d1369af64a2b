// The server side of an accepted WebSocket connection over a connection taken over from the
// HTTP server. Separate from the handshake so that it can be driven over any http::Conn.
#pragma once

#include <memory>

#include "platform/http/http.hpp"
#include "platform/websocket/websocket.hpp"

namespace platform::websocket {

std::shared_ptr<Conn> newServerConn(std::shared_ptr<http::Conn> c, http::Request handshake, Config config);

}  // namespace platform::websocket
