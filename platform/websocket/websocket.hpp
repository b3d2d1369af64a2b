// A WebSocket server (RFC 6455, version 13) on the HTTP server's connection takeover: the
// opening handshake with a check of the caller's, then one frame at a time to the caller.
// Every data frame is delivered on its own (continuation frames too), text and binary alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kettrin/error.hpp"
#include "platform/http/http.hpp"

namespace platform::websocket {

using kettrin::Error;

inline constexpr std::string_view kErrPayloadTooLarge = "websocket: frame payload size exceeds limit";
// The payload limit of a connection whose limit is 0.
inline constexpr int64_t kDefaultMaxPayloadBytes = 32 << 20;

// The handshake configuration: preset by the route (empty here) and completed by the check.
struct Config {
  std::optional<http::URL> Origin;    // the parsed Origin header, stored by the check
  std::optional<http::URL> Location;  // preset location (unused when empty)
  std::vector<std::string> Protocol;  // the subprotocol agreed on, if any
};

// One accepted connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Largest payload of one received data frame: 0 means kDefaultMaxPayloadBytes, a negative
  // value refuses every data frame.
  virtual void SetMaxPayloadBytes(int64_t n) = 0;
  // The next data frame's payload, unmasked, in a buffer of its own. Control frames are
  // handled inside: ping answered with pong, pong dropped, a close frame ends with EOF.
  // Errors: kettrin::EOF_() at the end of the stream, kErrPayloadTooLarge, or the read failure.
  virtual std::pair<std::string, Error> Receive() = 0;
  // Receive into the caller's buffer, whose capacity is kept from frame to frame: a loop
  // that delivers many small frames allocates nothing per frame. payload is empty on error.
  virtual Error ReceiveInto(std::string& payload) = 0;
  // Sends one whole message as a single frame. Safe from any task or thread at once:
  // frames never interleave.
  virtual Error SendText(std::string_view data) = 0;
  virtual Error SendBinary(std::string_view data) = 0;
  // A close frame with status 1000, then the socket is closed. Safe to call more than once.
  virtual Error Close() = 0;
  // The handshake request and configuration.
  virtual const http::Request& Request() const = 0;
  virtual const websocket::Config& Config() const = 0;
};

// The handshake check: no error accepts, any error refuses (answered by a bare 403).
using HandshakeFunc = std::function<Error(Config&, http::Request&)>;
// Runs the connection; the connection is closed when it returns.
using ConnHandler = std::function<void(std::shared_ptr<Conn>)>;

// Runs the whole connection on the calling task: validates the handshake (answering
// refusals itself), calls the check, answers 101, then runs the handler.
void Serve(http::ResponseWriter& w, http::Request& r, Config config, const HandshakeFunc& handshake,
           const ConnHandler& handler);

}  // namespace platform::websocket
