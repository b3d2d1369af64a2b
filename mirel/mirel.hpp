// Mirel: a small web framework on the platform HTTP server. A server record (Mirel) holds
// four kinds of route: Thrift processor routes, hook routes, static-file routes and
// WebSocket routes. Every route but a WebSocket one is mounted behind prefix stripping by
// its pattern and dispatched by an httpHandler (httpserver.hpp), which runs the server-wide
// guards (body limit, method pin) and the route's Filter before the route's own work.
//
// Use: NewMirel; register routes and settings; then one start operation (HttpStart or
// HttpStartTlsBytes), which blocks until serving ends; Close (or Shutdown, which lets what is
// under way finish) from another thread ends it.
// Registration is refused with std::logic_error once a start operation has mounted the
// routes, and with std::invalid_argument for a pattern that does not begin with "/".
//
// Hooks run on the request's task (a stackful coroutine); they may block on the request,
// but must never swallow boost::context::detail::forced_unwind (a bare `catch (...)`
// without rethrow): destroying a suspended task unwinds it with that exception.
//
// A hook, a filter hook, a Thrift handler or a WebSocket hook may also block its thread (a
// database client, a downstream call, sleep, a slow file system): that costs only its own
// connection. After about a millisecond asleep (some 35 ms on Windows) the thread's other
// connections go on on a spare thread, and the blocked one becomes a spare when the hook
// returns. Spares are bounded (Server->SpareThreads, default 256, beyond Server->IoThreads,
// default one per usable CPU); with all of them taken, a thread whose hook blocks holds its
// other connections until it returns, and new connections go to other threads. A hook that
// computes for long is not handed over, but new connections avoid its thread meanwhile.
// Close does not wait for a blocked hook; its connection closes. Threads and the time
// limits (Server->ReadHeaderTimeout, IdleTimeout, ...) are set on Server before the start
// operation:
//
//   auto m = mirel::NewMirel();
//   m->Server->IoThreads = 4;
//   m->Server->SpareThreads = 64;
//   m->Server->IdleTimeout = std::chrono::minutes(2);
//   m->Handle("/report", [](const std::shared_ptr<mirel::HttpContext>& ctx) {
//     ctx->w->Write(runSlowQuery());  // blocks this connection only
//   });
//
// Things that surprise:
// - A fault (an exception) that escapes a hook, a handler or a filter hook closes that
//   connection without any answer: the client sees the connection drop, not a 500. The
//   server logs "http: panic serving" with the fault and a stack trace on standard error
//   and goes on serving others. Answer errors yourself where a client should see them.
// - A hook may keep its context, but the request's response writer (ctx->w) and body are
//   the connection's: neither may be used once the hook has returned, from a thread it
//   started or otherwise. Copy what you need out of the request (ReqInfo is a copy).
// - Suffix and pattern filters (filter/filter.hpp) compare the request target as the
//   client sent it, escapes included; they are no access control. Keep private files out
//   of the served directory, or check the decoded path (Request::Url.Path).
// - A static-file route serves every file under its directory, dotfiles included.
//
// Needs C++20: g++ 12 or clang 16 (with libstdc++) or newer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kettrin/error.hpp"
#include "mirel/filter/filter.hpp"
#include "mirel/httputil.hpp"
#include "platform/http/http.hpp"

namespace apache::thrift {
class TProcessor;
}

namespace mirel {

// The Thrift protocol kind of a processor route; 0 on every other route.
using TTYPE = int;
inline constexpr TTYPE TtypeJson = 1;
inline constexpr TTYPE TtypeBinary = 2;
inline constexpr TTYPE TtypeCompact = 3;

// A handler function: what a route runs with the response writer and the route-relative
// request (the request with the route's pattern stripped off the front of its path).
using HandlerFunc = std::function<void(platform::http::ResponseWriter&, platform::http::Request&)>;

// A route record.
struct stub {
  std::string _pattern;  // always begins with "/"
  std::string _dir;      // static-file routes: the directory served
  std::shared_ptr<Filter> _filter;
  HandlerFunc _handler;
  std::shared_ptr<apache::thrift::TProcessor> _processor;
  TTYPE _ttype = 0;
};

// Checks the pattern (std::invalid_argument "pattern error,[p] must begin with '/'" when it
// is empty or does not begin with "/") and makes the record.
stub newStub(std::string pattern, std::string dir, std::shared_ptr<Filter> filter, HandlerFunc handler,
             std::shared_ptr<apache::thrift::TProcessor> processor, TTYPE ttype);

// A WebSocket route: mounted as is under its pattern (no prefix stripping, no guards or
// filters), and skipped when it has no handler.
struct wsStub {
  std::string _pattern;
  std::shared_ptr<platform::http::Handler> _handler;
};

// Called with the address being served ("ip:port"; the real port when port 0 was asked for).
using ListeningFunc = std::function<void(const std::string& addr)>;

// Route-key lookup by string_view without a temporary string.
using methodMap = std::unordered_map<std::string, std::string, textHash, textEqual>;

class Mirel {
 public:
  Mirel();
  Mirel(const Mirel&) = delete;
  Mirel& operator=(const Mirel&) = delete;

  int64_t _maxBytes = 0;
  std::vector<stub> _processors;
  std::vector<stub> _handlers;
  std::vector<stub> _staticHandlers;
  std::shared_ptr<platform::http::Server> Server;
  std::shared_ptr<platform::http::ServeMux> _serverMux;
  std::vector<wsStub> _wss;
  methodMap _methodpattern;

  // --- Routes. Each refuses a pattern that is empty or does not begin with "/"
  // (std::invalid_argument) and any call after start (std::logic_error). Two routes with
  // the same pattern make the start operation fault when it mounts them.

  // Serves the files under dir on pattern (a pattern ending in "/" covers everything below
  // it). When hook is set, every request reaching the route first calls it with a fresh
  // context; the file is served whatever the hook does.
  void HandleStatic(const std::string& pattern, const std::string& dir, HttpContextFunc hook);
  // The same with a Filter (may be null): its not-found hook, suffix filter and pattern
  // filter run before the hook.
  void HandleStaticFilter(const std::string& pattern, const std::string& dir, std::shared_ptr<Filter> filter,
                          HttpContextFunc hook = nullptr);
  // A hook route: every request reaching pattern calls hook with a fresh context, whose
  // response writer answers it. filter may be null; its not-found hook never runs here.
  void Handle(const std::string& pattern, HttpContextFunc hook, std::shared_ptr<Filter> filter = nullptr);
  // A hook route with a plain handler function: no context is made.
  void HandleFunc(const std::string& pattern, HandlerFunc handler, std::shared_ptr<Filter> filter = nullptr);
  // Appends a static-file route record (its pattern checked as above).
  void AddStaticHandler(stub s);
  // Appends a hook route record (its pattern checked as above).
  void AddHandler(stub s);
  // Appends a WebSocket route; its handler may be null (the route is then not mounted).
  void AddWebsocketHandler(wsStub s);

  // Thrift processor routes, defined with the Thrift support (processor.cpp): the request
  // body carries one call in the JSON, binary or compact protocol.
  void AddProcessor(const std::string& pattern, std::shared_ptr<apache::thrift::TProcessor> processor);
  void AddBinaryProcessor(const std::string& pattern, std::shared_ptr<apache::thrift::TProcessor> processor);
  void AddCompactProcessor(const std::string& pattern, std::shared_ptr<apache::thrift::TProcessor> processor);
  // Appends a processor route (pattern checked as above; ttype must be 1, 2 or 3, else
  // std::invalid_argument; processor must not be null).
  void _addProcessor(const std::string& pattern, std::shared_ptr<apache::thrift::TProcessor> processor, TTYPE ttype);

  // --- Guards (before start; std::logic_error after).

  // Largest request body in bytes on every route but WebSocket ones; 0 or less: no limit.
  // A read past the limit fails with "http: request body too large" and the connection
  // closes after the reply; what the route answers is its own affair.
  void SetMaxBytes(int64_t n);
  // Pins the route registered on pattern to one HTTP method (compared without regard to
  // case); a request with another method gets 405 with an empty body. Throws
  // std::invalid_argument for a bad pattern or an empty method.
  void SetMethod(const std::string& pattern, const std::string& method);

  // Called once per start operation on the starting thread, after the listener is bound
  // and before the first connection is served: the moment clients can connect, and the way
  // to learn the port when addr asked for port 0. A start that fails to listen never calls
  // it. (std::logic_error after start.)
  void SetOnListening(ListeningFunc hook);

  // --- Start and stop.

  // Mounts the routes and serves plain HTTP on addr ("host:port" or ":port") until
  // serving ends; logs "mirel start error:" and the error on the framework logger, and
  // returns the error ("http: Server closed" after Close).
  kettrin::Error HttpStart(const std::string& addr);
  // Mounts the routes and serves HTTPS (HTTP/1.1 only) on addr with the PEM certificate
  // (chain) and PEM private key until serving ends; returns the error, logging nothing.
  kettrin::Error HttpStartTlsBytes(const std::string& addr, std::string_view certPEM, std::string_view keyPEM);
  // Sets the HTTP server's TLS configuration.
  void TLSConfig(std::shared_ptr<platform::http::TLSConfig> config);
  // Stops the server: the start operation returns "http: Server closed". Any thread.
  kettrin::Error Close();
  // Stops the server gracefully: no more connections are taken, idle keep-alive ones close
  // at once, requests in progress finish and their answers go out (each closing its
  // connection), and every WebSocket connection is sent a close frame with status 1001
  // (going away). Returns when all of them have ended (no error) or grace has passed: what
  // is left is then closed as Close closes it, and the error says so. The start operation
  // returns "http: Server closed" as after Close. Any thread, a thread that waits for
  // signals included; a second call, or Close during it, does no harm.
  kettrin::Error Shutdown(std::chrono::milliseconds grace);

  // Mounts every route on the route table; called by both start operations. Mounting the
  // same record twice faults in the route table (the patterns are taken).
  void _Handle();

 private:
  void checkOpen(std::string_view what, std::string_view pattern) const;
  void mount(const stub& s, std::shared_ptr<platform::http::Handler> staticHandler);

  std::atomic<bool> _started{false};
  ListeningFunc _onListening;
};

std::shared_ptr<Mirel> NewMirel();

}  // namespace mirel
