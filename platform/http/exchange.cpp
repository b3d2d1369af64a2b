// The exchange of one request: the head parsed on the task, the body read on demand, the
// handler run with its faults contained, and what it left of the body skipped.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/internal/escape.hpp"
#include "platform/http/internal/request.hpp"

namespace platform::http::internal {
namespace {

class EmptyBody final : public Body {
 public:
  std::pair<size_t, Error> Read(std::span<char>) override { return {0, kettrin::EOF_()}; }
  Error Close() override { return Error(); }
};

class ConnBody final : public Body {
 public:
  explicit ConnBody(RequestState* rs) : rs_(rs) {}
  std::pair<size_t, Error> Read(std::span<char> dst) override {
    if (closed_ || !rs_) return {0, Error("http: invalid Read on closed Body")};
    return rs_->readBody(dst);
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }
  void detach() { rs_ = nullptr; }

 private:
  RequestState* rs_;
  bool closed_ = false;
};

// The bytes a Host value may hold: those of a host name, an IP literal with its brackets and
// zone, and a port. Anything else (space, quotes, "/", "<", bytes past ASCII) is a client's
// fault or an attack on whoever reads the name next.
bool validHost(std::string_view h) {
  static constexpr auto kAllowed = [] {
    std::array<bool, 256> t{};
    for (char c = '0'; c <= '9'; c++) t[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'z'; c++) t[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'Z'; c++) t[static_cast<unsigned char>(c)] = true;
    for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  return std::all_of(h.begin(), h.end(), [](char c) { return kAllowed[static_cast<unsigned char>(c)]; });
}

// What a request line says of the request, once the line is whole.
enum class LineVerdict { kPartial, kOk, kNewerMinor, kMalformed, kUnsupported };
struct LineCheck {
  LineVerdict verdict;
  size_t minorAt = 0;  // where a newer minor version's digit stands
};

// The head's first line: method, target and a version "HTTP/d.d", each after one space.
// A later 1.x is served as 1.1; another major version cannot be; a line without a version
// (HTTP/0.9's) will never be followed by a head's end. from: no line end stands before it.
LineCheck checkRequestLine(std::string_view head, size_t from) {
  size_t nl = head.find('\n', from);
  if (nl == std::string_view::npos) return {LineVerdict::kPartial};
  std::string_view line = head.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {LineVerdict::kMalformed};
  std::string_view v = line.substr(sp2 + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7]))
    return {LineVerdict::kMalformed};
  if (v[5] != '1') return {LineVerdict::kUnsupported};
  if (v[7] > '1') return {LineVerdict::kNewerMinor, sp2 + 1 + 7};
  return {LineVerdict::kOk};
}

}  // namespace

bool requestLineRefused(std::string_view head, size_t from) {
  auto v = checkRequestLine(head, from).verdict;
  return v == LineVerdict::kMalformed || v == LineVerdict::kUnsupported;
}

std::pair<size_t, Error> RequestState::readBody(std::span<char> dst) {
  if (bodyDone()) return {0, kettrin::EOF_()};
  if (bodyErr) return {0, bodyErr};
  if (dst.empty()) return {0, Error()};
  if (conn.takenOver()) return {0, Error(std::string(kErrHijacked))};
  if (expectContinue) {
    expectContinue = false;
    if (!headerSent) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::const_buffer b(kContinue, sizeof kContinue - 1);
      (void)conn.write(std::span(&b, 1));  // on failure the connection is marked broken: it closes after this request
    }
  }
  auto& p = parser;
  ReadBuffer& in = conn.input();
  for (;;) {
    while (!in.empty() && !p.is_done()) {
      p.dst = dst.data();
      p.dstLen = dst.size();
      p.got = 0;
      error_code ec;
      size_t n = p.put(asio::buffer(in.unreadData(), in.size()), ec);
      in.consume(n);
      if (p.got > 0) return {p.got, Error()};
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        bodyErr = Error("http: malformed request body: " + ec.message());
        conn.markBroken();
        return {0, bodyErr};
      }
      if (n == 0) break;
    }
    if (p.is_done()) return {0, kettrin::EOF_()};
    if (in.size() >= (size_t{64} << 10) && in.spaceLeft() == 0) {
      // A chunk header that does not fit in 64 KiB is not one a client means.
      bodyErr = Error("http: malformed request body: chunk header too long");
      conn.markBroken();
      return {0, bodyErr};
    }
    error_code ec;
    if (!conn.readMore(ec)) {
      bodyErr = Error("unexpected EOF");
      conn.markBroken();
      return {0, bodyErr};
    }
  }
}

namespace {

using Outcome = ConnState::Outcome;

// An error answer, and the end of the connection: nothing after the bad request is read as
// a request.
Outcome reject(ConnState& c, int code, std::string_view text) {
  std::string resp = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                     std::to_string(code) + " " + std::string(text);
  error_code ec;
  asio::const_buffer b(resp.data(), resp.size());
  c.transport.writeAll(std::span(&b, 1), ec);
  if (!ec) c.linger();
  return Outcome::kClose;
}

// One request on the connection's task, in the order it happens: its head read, its
// framing checked, the handler run, and what the handler left of the body skipped. A step
// that ends the exchange says how.
class Exchange {
 public:
  explicit Exchange(ConnState& c) : c_(c), rs_(c) {
    rs_.req.TLS = c.transport.tls() != nullptr;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Outcome run() {
    if (auto o = readHead()) return *o;
    if (auto o = checkFraming()) return *o;
    if (auto o = serve()) return *o;
    return skipBody();
  }

 private:
  std::optional<Outcome> readHead();
  std::optional<Outcome> checkFirstLine();
  std::optional<Outcome> checkFraming();
  std::optional<Outcome> serve();
  bool runHandler(ConnResponseWriter& w);
  Outcome skipBody();

  ConnState& c_;
  RequestState rs_;
  char newerMinor_ = 0;  // the minor version of a 1.x later than 1.1, parsed as 1.1
  bool lineSeen_ = false;  // the first line is whole and was looked at
  size_t lineScanned_ = 0;  // how much of the head was looked at for the first line's end
};

// The request head. Its first line is looked at on its own as soon as it is whole, before
// the parser, which waits for the whole head.
std::optional<Outcome> Exchange::readHead() {
  // Time runs from the request's first byte: its head was gathered from then on before this
  // task started, or the bytes were already here behind the last request.
  c_.clock.serveStarts(monoNow);
  if (c_.clock.idleAt() == 0) c_.markIdle();  // a request behind the last one, read by this task
  ReadBuffer& in = c_.readBuf;
  auto& p = rs_.parser;
  for (;;) {
    if (!in.empty() && !lineSeen_) {
      if (auto o = checkFirstLine()) return *o;
    }
    if (!in.empty()) {
      error_code ec;
      size_t n = 0;
      try {
        n = p.put(asio::buffer(in.unreadData(), in.size()), ec);
      } catch (const std::length_error&) {
        return reject(c_, 431, "Request Header Fields Too Large");
      }
      in.consume(n);
      if (p.is_header_done()) {
        c_.clock.clearIdle();  // served now: no longer among the connections that may give way
        break;
      }
      if (ec == bhttp::error::header_limit) return reject(c_, 431, "Request Header Fields Too Large");
      if (ec && ec != bhttp::error::need_more) return reject(c_, 400, "Bad Request");
    }
    if (in.size() > kMaxHeaderBytes) return reject(c_, 431, "Request Header Fields Too Large");
    error_code ec;
    if (!c_.fill(ec)) {
      if (ec == asio::error::no_buffer_space) return reject(c_, 431, "Request Header Fields Too Large");
      return Outcome::kClose;
    }
  }
  c_.clock.headDone(monoNow);
  return std::nullopt;
}

// The first line of the head in the buffer, once it is whole.
std::optional<Outcome> Exchange::checkFirstLine() {
  ReadBuffer& in = c_.readBuf;
  LineCheck lc = checkRequestLine(in.unread(), lineScanned_);
  lineScanned_ = in.size();
  switch (lc.verdict) {
    case LineVerdict::kPartial: break;
    case LineVerdict::kMalformed: return reject(c_, 400, "Bad Request");
    case LineVerdict::kUnsupported: return reject(c_, 505, "HTTP Version Not Supported");
    case LineVerdict::kNewerMinor:
      newerMinor_ = in.unreadData()[lc.minorAt];
      in.unreadData()[lc.minorAt] = '1';  // parsed as the 1.1 it is compatible with
      [[fallthrough]];
    case LineVerdict::kOk: lineSeen_ = true;
  }
  return std::nullopt;
}

// What frames the body and names the host, checked before any handler sees the request,
// which is made here.
std::optional<Outcome> Exchange::checkFraming() {
  auto& p = rs_.parser;
  Request& req = rs_.req;
  // A length no signed 64-bit count holds is refused, not wrapped negative (or, at
  // 2^64-1, taken for no length at all). Leading zeros add nothing to it.
  for (std::string_view v : req.Header->Values("Content-Length")) {
    v.remove_prefix(std::min(v.find_first_not_of('0'), v.size()));
    if (v.size() > 19 || (v.size() == 19 && v > "9223372036854775807")) return reject(c_, 400, "Bad Request");
  }
  // Only chunked alone frames a body here. Behind other codings the body cannot be handed on
  // as sent, and with chunked not the last its length is unknown: read as having none, its
  // bytes would be taken for the next request on the connection.
  if (auto te = req.Header->Values("Transfer-Encoding"); !te.empty()) {
    if (te.size() > 1) return reject(c_, 400, "Bad Request: too many transfer encodings");
    if (!EqualFold(te[0], "chunked")) return reject(c_, 501, "Unsupported transfer encoding");
    // HTTP/1.0 has no transfer codings: something on the way may have framed this body by
    // another rule, and seen another request where this one's body goes on. This one is
    // served; nothing more is read after it.
    if (p.httpVersion == 10) rs_.lastOnConn = true;
  }
  req.Proto = p.httpVersion == 10 ? "HTTP/1.0" : newerMinor_ ? std::string("HTTP/1.") + newerMinor_ : "HTTP/1.1";
  size_t hosts = req.Header->Count("Host");
  if (hosts > 1) return reject(c_, 400, "Bad Request: too many Host headers");
  if (hosts == 0 && p.httpVersion >= 11) return reject(c_, 400, "Bad Request: missing required Host header");
  if (hosts == 1 && !validHost(req.Header->Get("Host"))) return reject(c_, 400, "Bad Request: malformed Host header");
  if (internal::ParseRequestURIInto(req.RequestURI, req.Url)) return reject(c_, 400, "Bad Request");
  if (hosts == 0) req.Host = req.Url.Host;
  else req.Host = req.Header->Get("Host");
  req.RemoteAddr = c_.transport.peer();
  if (p.chunked()) req.ContentLength = -1;
  else if (auto cl = p.content_length()) req.ContentLength = static_cast<int64_t>(*cl);
  else req.ContentLength = 0;
  return std::nullopt;
}

// The handler, with its faults contained, and what it left of its answer sent.
std::optional<Outcome> Exchange::serve() {
  auto& p = rs_.parser;
  Request& req = rs_.req;
  std::shared_ptr<ConnBody> body;
  if (p.is_done()) {
    static const std::shared_ptr<Body> kEmpty = std::make_shared<EmptyBody>();
    req.Body = kEmpty;
  } else {
    body = std::make_shared<ConnBody>(&rs_);
    req.Body = body;
    if (p.httpVersion >= 11 && hasToken(req.Header->Get("Expect"), "100-continue")) rs_.expectContinue = true;
  }

  ConnResponseWriter w(&rs_);
  const bool faulted = !runHandler(w);
  if (body) {
    body->Close();
    body->detach();
  }
  if (req.Body && req.Body != body) req.Body->Close();  // a wrapper the handler installed
  if (faulted) return Outcome::kClose;
  if (w.hijacked()) return Outcome::kHijacked;
  bool keep = w.finish();
  if (c_.transport.broken()) return Outcome::kClose;
  if (!keep) {
    // A client told to close may have sent more meanwhile: unread, it would reset the
    // connection under the answer.
    if (!rs_.bodyDone() || w.leaving()) c_.linger();
    return Outcome::kClose;
  }
  return std::nullopt;
}

// False when the handler failed (threw): the connection then closes.
bool Exchange::runHandler(ConnResponseWriter& w) {
  Request& req = rs_.req;
  try {
    if (req.Method == "OPTIONS" && req.RequestURI == "*") {
      // A question about the server itself, not about any resource: answered here, before
      // the routes, which refuse the target "*".
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      c_.run->handler->ServeHTTP(w, req);
    }
    return true;
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    c_.panic(e.what());
  } catch (...) {
    c_.panic("unknown exception");
  }
  return false;
}

// Skips what the handler left of the body, within reason, to reach the next request. Only
// that request is waited for, so the wait is timed (and given way under a shortage of
// descriptors) as its head's would be: a client that stops partway through a body would
// otherwise hold its connection for good, its answer long sent.
Outcome Exchange::skipBody() {
  if (!rs_.bodyDone()) {
    c_.clock.drainStarts(monoNow);
    c_.markIdle();
    char scratch[8192];
    int64_t skipped = 0;
    rs_.expectContinue = false;
    while (!rs_.bodyDone()) {
      auto [n, err] = rs_.readBody(std::span(scratch, sizeof scratch));
      if (err && err != kettrin::EOF_()) return Outcome::kClose;
      skipped += static_cast<int64_t>(n);
      if (skipped > kMaxDrain) {
        c_.linger();
        return Outcome::kClose;
      }
    }
  }
  c_.clock.clearDeadlines();
  return Outcome::kNext;
}

}  // namespace

ConnState::Outcome ConnState::serveOne() { return Exchange(*this).run(); }

}  // namespace platform::http::internal
