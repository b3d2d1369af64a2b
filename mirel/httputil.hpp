// The per-request context handed to hooks (HttpContext, with its HttpInfo and Websocket
// record), the connection ids that contexts carry, fault recovery for WebSocket
// connections, and the framework's own logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kettrin/error.hpp"
#include "platform/http/http.hpp"

namespace platform::websocket {
class Conn;
}
namespace scrollan::logging {
class Logging;
}

namespace mirel {

// Facts about a request, copied when its context is made.
struct HttpInfo {
  std::string Path;        // the route-relative path, decoded ("docs/a.html" on route "/")
  std::string Uri;         // the request target as sent, query included
  std::string Method;
  std::string Host;
  std::string RemoteAddr;  // "ip:port" of the client
  std::string UserAgent;
  std::string Referer;
  std::shared_ptr<platform::http::Header> Header;  // the request's own header map
};

// The payload of one delivered WebSocket frame. It shares ownership of a buffer that the
// receive loop never writes again once delivered, so a hook may keep it (a copy of the
// handle, not of the bytes) for as long as it likes, on any thread.
class Payload {
 public:
  Payload() = default;
  explicit Payload(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  const std::string& str() const { return bytes_ ? *bytes_ : none(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  const char* data() const { return str().data(); }
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }

  friend bool operator==(const Payload& a, std::string_view b) { return a.str() == b; }
  friend std::string operator+(std::string_view a, const Payload& b) {
    std::string s;
    s.reserve(a.size() + b.size());
    return s.append(a).append(b.str());
  }
  friend std::string operator+(const Payload& a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    return s.append(a.str()).append(b);
  }

 private:
  static const std::string& none() {
    static const std::string e;
    return e;
  }
  std::shared_ptr<const std::string> bytes_;
};

// A WebSocket connection record. In the context of a plain HTTP request it only carries a
// connection id; on a WebSocket route it holds the connection.
class Websocket {
 public:
  explicit Websocket(int64_t id) : Id(id) {}

  int64_t Id;
  Payload _rbody;  // the payload being delivered
  std::shared_ptr<platform::websocket::Conn> Conn;
  kettrin::Error Error;  // set once the connection has failed; ends the receive loop
  std::function<void(Websocket&)> _OnError;
  std::shared_ptr<std::mutex> _mutex = std::make_shared<std::mutex>();
  std::atomic<bool> _doErrorFunc{false};

  // The payload of the frame being delivered, in a buffer of its own: keep the returned
  // handle to keep the bytes; later frames never change them. The open hook may call it on
  // its own thread while the receive loop delivers the next frame, so the handle is taken
  // under a lock rather than handed out by reference.
  Payload Read() const {
    std::lock_guard lock(_rbodyMutex);
    return _rbody;
  }
  // How the receive loop delivers a frame's payload.
  void _deliver(Payload p) {
    std::lock_guard lock(_rbodyMutex);
    _rbody = std::move(p);
  }
  // Closes the connection (close frame 1000, then the socket). On a record without a
  // connection it returns an error and does nothing else.
  kettrin::Error Close();
  // Runs the error callback, at most once per record and only once Error is set. A fault
  // in the callback is logged on the framework logger, not passed on.
  void _onErrorChan();

 private:
  mutable std::mutex _rbodyMutex;  // _rbody's handle, between the receive loop and the open hook
};

std::shared_ptr<Websocket> NewWebsocket(int64_t id);

// The context of one request (or one WebSocket connection). Hooks receive it shared, and
// may keep it, but on a plain HTTP request the request (r, Request()) and the response
// writer (w) are borrowed from the connection and gone once the hook returns: a hook that
// hands work to another thread passes ReqInfo (a copy) or what it copied out, never
// Request() or w. WebSocket contexts own their handshake request.
struct HttpContext {
  platform::http::ResponseWriter* w = nullptr;  // null in a WebSocket context
  std::shared_ptr<platform::http::Request> r;
  std::shared_ptr<HttpInfo> ReqInfo;
  std::shared_ptr<Websocket> WS;

  platform::http::Request& Request() const { return *r; }
};

// A hook: what a route runs with a request's context.
using HttpContextFunc = std::function<void(const std::shared_ptr<HttpContext>&)>;

// A context for a request served right now: r is borrowed, not owned.
std::shared_ptr<HttpContext> newHttpContext(platform::http::ResponseWriter* w, platform::http::Request& r);
// A context that owns its request (a WebSocket connection's handshake request).
std::shared_ptr<HttpContext> newHttpContext(platform::http::ResponseWriter* w, std::shared_ptr<platform::http::Request> r);

// A connection id for sequence number seq: never negative, except for the one value
// without a positive counterpart.
int64_t wsId(int64_t seq);
// The id from the CRC half and the sequence number (its low 32 bits sign-extended).
int64_t wsIdFrom(uint32_t crc, int64_t seq);
// The connection sequence counter: incremented once for every context made.
int64_t nextSeq();

// The framework's logger: console only, date, time and microseconds, errors only.
scrollan::logging::Logging& Logger();

// Logs the fault in flight (from a catch block) on the framework logger; rethrows a
// coroutine's forced unwind, which must never be stopped.
void logFault(std::exception_ptr fault);

// Runs fn; a fault it raises is logged at LevelError on the framework logger (the fault's
// text as the message) instead of passed on.
template <class F>
void myRecover(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    logFault(std::current_exception());
  }
}

}  // namespace mirel
