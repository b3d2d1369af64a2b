// The HTTP/1.1 server library the framework stands on: requests and response writers,
// handlers, the route table (ServeMux) with prefix stripping, the request-body limiter,
// TLS, and connection takeover for protocols such as WebSocket. The static-file handler
// is in platform/http/files/files.hpp.
//
// Concurrency: every connection is served on a task of its own (a stackful coroutine on
// one of the server's io threads). Handlers are written in blocking style: reading the
// body or writing the response suspends the task, never the thread. A handler may also
// hand its ResponseWriter and Request to a thread of its own and wait for it (a worker pool,
// a library's callback thread): there a write or read waits by blocking that thread. Not
// from two threads at once, and not after the handler has returned. A handler must never
// swallow boost::context::detail::forced_unwind (a bare `catch (...)` without rethrow):
// destroying a suspended task unwinds it with that exception.
//
// This header pulls in no Asio or Beast: keep it that way, it is included widely.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kettrin/error.hpp"

namespace platform::http {

using kettrin::Error;

// Texts that callers compare with.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";
inline constexpr std::string_view kErrBodyTooLarge = "http: request body too large";
inline constexpr std::string_view kErrHijacked = "http: connection has been hijacked";

// Compares two texts ignoring the case of ASCII letters (header names, tokens, methods).
bool EqualFold(std::string_view a, std::string_view b);

// The reason phrase of a status code ("Not Found"), empty for an unknown code.
std::string_view StatusText(int code);

// Header fields with case-insensitive names; a name may have several values, kept in the
// order they were added.
class Header {
 public:
  // The first value of the name, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Every field in order: (name as first written, value).
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  // Room for n fields without growing; a response's few headers otherwise reallocate
  // the list several times per request.
  void Reserve(size_t n) { fields_.reserve(n); }
  // How many fields have the name, without copying them.
  size_t Count(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A stream of bytes read on the task that serves the request.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to dst.size() bytes. Returns (n > 0, no error), or (0, kettrin::EOF_()) at the
  // end, or (n >= 0, error) when the read failed, n counting the bytes it still placed in
  // dst before the failure. A read of an empty destination returns (0, no error).
  virtual std::pair<size_t, Error> Read(std::span<char> dst) = 0;
  // Idempotent. The server closes every request body when the handler returns.
  virtual Error Close() = 0;
};

// Reads the body to its end into out; the error is none at a clean end.
Error ReadAll(Body& body, std::string* out);

// A parsed URL. Path is decoded; RawPath holds the escaped form only when it differs from
// what EscapedPath would write for Path, otherwise it is empty.
struct URL {
  std::string Scheme;
  std::string Opaque;
  std::string User;  // userinfo as written, without the "@"
  std::string Host;  // host or host:port
  std::string Path;
  std::string RawPath;
  bool ForceQuery = false;  // the text had a "?" with nothing after it
  std::string RawQuery;
  std::string Fragment;

  // RawPath when it is a valid escaping of Path, else Path escaped.
  std::string EscapedPath() const;
  // The escaped path ("/" when empty), then "?" and the query when the target had one.
  std::string RequestURI() const;
  // The whole URL as text: scheme ("://" host) path ("?" query) ("#" fragment).
  std::string String() const;
};

// Parses a request target: an absolute URL or an absolute path (no fragment).
std::pair<URL, Error> ParseRequestURI(std::string_view raw);
std::string PathEscape(std::string_view s);  // escapes a path segment ("/" too)
std::pair<std::string, Error> PathUnescape(std::string_view s);

struct Request {
  std::string Method;
  URL Url;
  std::string Proto = "HTTP/1.1";
  // Shared, so that every copy of a request sees one header map.
  std::shared_ptr<http::Header> Header = std::make_shared<http::Header>();
  std::string Host;        // from the Host header, or the target's host
  std::string RemoteAddr;  // "ip:port" of the client ("[v6]:port" for IPv6)
  std::string RequestURI;  // the request target exactly as in the request line
  int64_t ContentLength = 0;  // -1 when unknown (chunked)
  std::shared_ptr<http::Body> Body;  // never null
  bool TLS = false;

  // The first value of two headers that handlers often ask for.
  std::string UserAgent() const { return Header->Get("User-Agent"); }
  std::string Referer() const { return Header->Get("Referer"); }
};

// A connection taken over from the server (Hijack). Bytes that the server had already read
// past the request head come first from Read.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; on the connection's own task it suspends the task. Only one
  // reader at a time.
  virtual std::pair<size_t, Error> Read(std::span<char> dst) = 0;
  // Writes all of data. Callable from any task or thread, concurrently: each call's bytes
  // go out whole, never interleaved with another call's. On a task it suspends that task
  // only; on any other thread it blocks the thread until the bytes are written or failed.
  virtual Error Write(std::string_view data) = 0;
  // Writes the pieces in order as one call's bytes, with the same guarantees as Write,
  // without first joining them (a frame header in front of a large payload, say). The
  // default joins them and calls Write.
  virtual Error Write(std::span<const std::string_view> pieces);
  // Closes the socket (any thread); pending and later reads and writes fail.
  virtual Error Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual bool IsTLS() const = 0;
  // Queues data to go out after the writes before it and returns at once; a failure is not
  // reported. For a last word to a peer that may not be reading, from code that must not
  // wait on it. The default is Write, which does wait.
  virtual void WriteDetached(std::string data);
  // fn is called once when the server that served this connection begins a graceful
  // shutdown (at once if it already has): the protocol spoken over the connection takes
  // its leave of the peer there, say with a closing frame. fn may run on one of the
  // server's io threads: it must not block (WriteDetached, not Write). The default never
  // calls it.
  virtual void OnShutdown(std::function<void()> fn);
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header to send; changes after the header was sent have no effect.
  virtual http::Header& Header() = 0;
  // Sends the status line and header; later calls are ignored.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes, sending the header first (status 200) if it was not sent yet.
  // Without a Content-Length set by the handler the body goes out chunked (or, when the
  // handler finishes before the first flush, with a Content-Length of what it wrote).
  virtual std::pair<size_t, Error> Write(std::string_view data) = 0;
  virtual Error Flush() = 0;
  virtual bool HeaderWritten() const = 0;
  // Sends len bytes of the open file fd from offset as body bytes, with sendfile on plain
  // connections and bounded reads on TLS ones. The file stays open (the caller owns fd).
  virtual Error SendFile(int fd, int64_t offset, int64_t len) = 0;
  // Takes the connection over: the server writes nothing more on it and, once the handler
  // returns, neither reads nor closes it (the Conn closes when its last owner lets go).
  virtual std::pair<std::shared_ptr<Conn>, Error> Hijack() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
std::shared_ptr<Handler> MakeHandler(HandlerFunc f);

// Answers with the text and a line feed as a plain-text body, with
// X-Content-Type-Options: nosniff.
void HttpError(ResponseWriter& w, std::string_view text, int code);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// 301/302... with a Location relative to the request path resolved as the target.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

// The route table. A pattern ending in "/" matches every path under it, any other pattern
// only that exact path; the longest matching pattern wins. Unclean paths are redirected
// (301) to their clean form, P to P/ when only P/ is routed, "*" gets 400, and an
// unmatched path 404 "404 page not found".
class ServeMux : public Handler {
 public:
  ServeMux();
  ~ServeMux() override;
  // Throws std::invalid_argument for an empty pattern, a missing handler or a pattern
  // already registered.
  void Handle(const std::string& pattern, std::shared_ptr<Handler> handler);
  void HandleFunc(const std::string& pattern, HandlerFunc f) { Handle(pattern, MakeHandler(std::move(f))); }
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hands the wrapped handler the request with the prefix removed from its path and raw
// path: the request itself, shortened for the length of the call and given its full path
// back afterwards, not a copy. A path without the prefix gets 404.
std::shared_ptr<Handler> StripPrefix(std::string prefix, std::shared_ptr<Handler> h);

// Cleans a URL path: leading "/", no "." or ".." segments, no doubled slashes; a trailing
// "/" is kept.
std::string CleanPath(std::string_view p);

// A body that hands out the first n bytes of inner and then fails every read with
// "http: request body too large", marking w to close the connection after the reply.
std::shared_ptr<Body> MaxBytesReader(ResponseWriter& w, std::shared_ptr<Body> inner, int64_t n);

// TLS.
struct Certificate {
  std::shared_ptr<void> native;  // the parsed certificate and key, for the TLS layer
};
// Parses a PEM certificate (chain) and its PEM private key; an error when either does not
// parse or they do not belong together.
std::pair<Certificate, Error> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

struct TLSConfig {
  std::vector<Certificate> Certificates;
  std::vector<std::string> NextProtos;  // application protocols offered in ALPN
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Error Close() = 0;
  // The bound address, "ip:port" (the real port when 0 was asked for).
  virtual std::string Addr() const = 0;
};

// Listens on TCP ("tcp") at "host:port" or ":port" (all interfaces, IPv4 and IPv6).
std::pair<std::shared_ptr<Listener>, Error> Listen(std::string_view network, std::string_view addr);
// A listener whose connections speak TLS with the configuration.
std::shared_ptr<Listener> NewTLSListener(std::shared_ptr<Listener> inner, std::shared_ptr<TLSConfig> config);

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Addr;
  std::shared_ptr<http::Handler> Handler;
  std::shared_ptr<http::TLSConfig> TLSConfig;
  // Threads serving connections, each with its own event loop; 0 means one per CPU the
  // process may use (its affinity and cgroup quota), not per core of the machine.
  int IoThreads = 0;
  // Threads kept beyond IoThreads for handlers that block (0: 256). A handler may block its
  // thread (a database call, a slow file system): once it has run for about a millisecond
  // without giving its thread back, the thread's other connections, accepts and timers go on
  // on a spare thread, and the blocked one becomes a spare when its handler returns. With
  // every spare taken, a thread whose handler blocks keeps its other connections waiting
  // until it returns, and new connections go to the others. Spares idle for 10 s end.
  int SpareThreads = 0;

  // Limits on clients that take their time. An expired limit closes that connection only,
  // and silently; zero turns a limit off. On by default, since no legitimate client needs
  // longer: from a request's first byte to the end of its header; from a TLS connection's
  // accept to the end of its handshake; and, while an answer waits for the client to make
  // room for more of it, from the start of that wait to its end (a client that stops reading
  // mid-answer would otherwise hold its connection, and what the system has queued for it,
  // for good). Where the system counts what the client has taken, the limit runs from the
  // last byte taken instead, so that one that reads on, even slowly, is not under it;
  // elsewhere (Windows) each send of up to 256 KiB is one wait. A taken-over connection's
  // writes are under it too: a peer that stops reading fails its senders, rather than
  // holding them (and whoever waits on them) for as long as it stays connected. Likewise,
  // while a handler waits for more of a request's body, from the start of each wait: a client
  // that stops sending its body fails the handler's read rather than holding its connection
  // for good, while one that sends on, even slowly, is not under it.
  std::chrono::milliseconds ReadHeaderTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds TLSHandshakeTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds WriteStallTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds BodyStallTimeout{std::chrono::seconds(60)};
  // Off unless set: from a request's first byte to the end of its body; from the end of a
  // request's header to the end of its answer; a keep-alive connection's wait for its
  // next request. A taken-over connection is under none of these three.
  std::chrono::milliseconds ReadTimeout{0};
  std::chrono::milliseconds WriteTimeout{0};
  std::chrono::milliseconds IdleTimeout{0};
  // Open connections at most (0: no cap); clients over it wait in the listen queue until
  // one closes.
  int MaxConns = 0;

  // Listens on Addr and serves until Close or a listener failure; never returns success.
  Error ListenAndServe();
  // Serves connections from l (plain or TLS) until Close or a listener failure.
  Error Serve(std::shared_ptr<Listener> l);
  // Stops accepting, closes every open connection; the serving call returns
  // "http: Server closed". Callable from any thread, also before serving began.
  Error Close();
  // Ends serving gracefully: stops accepting, closes connections that wait for a request,
  // lets requests in progress finish with their answers (each closing its connection
  // after it), and tells taken-over connections (OnShutdown), then waits until every
  // connection has ended or grace has passed. What is left then is closed as Close closes
  // it, and the error says how many were; otherwise there is no error. The serving call
  // returns "http: Server closed" either way. Callable from any thread, a thread that
  // waits for signals included (not from a signal handler itself), and from a handler,
  // whose own connection then counts as one in progress. A second call waits the same
  // way; Close during it cuts what is left at once, and the error says so.
  Error Shutdown(std::chrono::milliseconds grace);
  // The address being served, once serving (for tests that listen on port 0).
  std::string BoundAddr() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Starts fn on a concurrent task of its own without waiting for it (a detached thread):
// for work that must not run on the io threads.
void RunDetached(std::function<void()> fn);

}  // namespace platform::http
