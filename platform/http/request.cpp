// Serving one request: the head parsed on the task, the body read on demand, the handler
// run with its faults contained, and what it left of the body skipped.
#include <cstring>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/internal/request.hpp"

namespace platform::http::internal {
namespace {

class emptyBody final : public Body {
 public:
  std::pair<size_t, Error> Read(std::span<char>) override { return {0, kettrin::EOF_()}; }
  Error Close() override { return Error(); }
};

class connBody final : public Body {
 public:
  explicit connBody(reqState* rs) : rs_(rs) {}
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
  reqState* rs_;
  bool closed_ = false;
};

}  // namespace

std::pair<size_t, Error> reqState::readBody(std::span<char> dst) {
  if (bodyDone()) return {0, kettrin::EOF_()};
  if (bodyErr) return {0, bodyErr};
  if (dst.empty()) return {0, Error()};
  if (c->hijacked) return {0, Error(std::string(kErrHijacked))};
  if (expectContinue) {
    expectContinue = false;
    if (!headerSent) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::const_buffer b(kContinue, sizeof kContinue - 1);
      error_code ec;
      c->writeAll(std::span(&b, 1), ec);
    }
  }
  auto& p = *parser;
  for (;;) {
    while (c->end > c->beg && !p.is_done()) {
      p.dst = dst.data();
      p.dstLen = dst.size();
      p.got = 0;
      error_code ec;
      size_t n = p.put(asio::buffer(c->buf.get() + c->beg, c->end - c->beg), ec);
      c->beg += n;
      if (p.got > 0) return {p.got, Error()};
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        bodyErr = Error("http: malformed request body: " + ec.message());
        c->broken = true;
        return {0, bodyErr};
      }
      if (n == 0) break;
    }
    if (p.is_done()) return {0, kettrin::EOF_()};
    if (c->end - c->beg >= 64 * 1024 && c->end == c->cap) {
      // A chunk header that does not fit in 64 KiB is not one a client means.
      bodyErr = Error("http: malformed request body: chunk header too long");
      c->broken = true;
      return {0, bodyErr};
    }
    error_code ec;
    if (!c->fillBody(ec)) {
      bodyErr = Error("unexpected EOF");
      c->broken = true;
      return {0, bodyErr};
    }
  }
}

ConnState::outcome ConnState::serveOne() {
  reqState rs;
  rs.c = this;
  rs.req.TLS = tls != nullptr;
  rs.parser.emplace(&rs.req);
  auto& p = *rs.parser;

  // Time runs from the request's first byte: its head was gathered from then on before this
  // task started, or the bytes were already here behind the last request.
  if (!headStarted) startRequestClock(monoNow());
  headStarted = false;
  if (idleAt() == 0) markIdle();  // a request behind the last one, read by this task

  // The request head.
  for (;;) {
    if (end > beg) {
      error_code ec;
      size_t n = 0;
      try {
        n = p.put(asio::buffer(buf.get() + beg, end - beg), ec);
      } catch (const std::length_error&) {
        return reject(431, "Request Header Fields Too Large");
      }
      beg += n;
      if (p.is_header_done()) {
        clearIdle();  // served now: no longer among the connections that may give way
        break;
      }
      if (ec == bhttp::error::header_limit) return reject(431, "Request Header Fields Too Large");
      if (ec && ec != bhttp::error::need_more) return reject(400, "Bad Request");
    }
    if (end - beg > kMaxHeaderBytes) return reject(431, "Request Header Fields Too Large");
    error_code ec;
    if (!fill(ec)) {
      if (ec == asio::error::no_buffer_space) return reject(431, "Request Header Fields Too Large");
      return outcome::close;
    }
  }

  readDeadline = run->readNs ? reqStart + run->readNs : 0;
  writeDeadline = run->writeNs ? monoNow() + run->writeNs : 0;

  Request& req = rs.req;
  if (p.httpVersion / 10 != 1) return reject(505, "HTTP Version Not Supported");
  // A length no signed 64-bit count holds is refused, not wrapped negative (or, at
  // 2^64-1, taken for no length at all).
  for (const auto& v : req.Header->Values("Content-Length")) {
    if (v.size() > 19 || (v.size() == 19 && v > "9223372036854775807")) return reject(400, "Bad Request");
  }
  // Only chunked alone frames a body here. Behind other codings the body cannot be handed on
  // as sent, and with chunked not the last its length is unknown: read as having none, its
  // bytes would be taken for the next request on the connection.
  if (auto te = req.Header->Values("Transfer-Encoding"); !te.empty()) {
    if (te.size() > 1) return reject(400, "Bad Request: too many transfer encodings");
    if (!EqualFold(te[0], "chunked")) return reject(501, "Unsupported transfer encoding");
  }
  req.Proto = p.httpVersion == 10 ? "HTTP/1.0" : "HTTP/1.1";
  size_t hosts = req.Header->Count("Host");
  if (hosts > 1) return reject(400, "Bad Request: too many Host headers");
  if (hosts == 0 && p.httpVersion >= 11) return reject(400, "Bad Request: missing required Host header");
  auto [url, uerr] = ParseRequestURI(req.RequestURI);
  if (uerr) return reject(400, "Bad Request");
  req.Url = std::move(url);
  if (hosts == 0) req.Host = req.Url.Host;
  else req.Host = req.Header->Get("Host");
  req.RemoteAddr = remote;
  if (p.chunked()) req.ContentLength = -1;
  else if (auto cl = p.content_length()) req.ContentLength = static_cast<int64_t>(*cl);
  else req.ContentLength = 0;

  std::shared_ptr<connBody> body;
  if (p.is_done()) {
    static const std::shared_ptr<Body> kEmpty = std::make_shared<emptyBody>();
    req.Body = kEmpty;
  } else {
    body = std::make_shared<connBody>(&rs);
    req.Body = body;
    if (p.httpVersion >= 11 && hasToken(req.Header->Get("Expect"), "100-continue")) rs.expectContinue = true;
  }

  respWriter w(&rs);
  bool faulted = false;
  try {
    run->handler->ServeHTTP(w, req);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    panic(e.what());
    faulted = true;
  } catch (...) {
    panic("unknown exception");
    faulted = true;
  }
  if (body) {
    body->Close();
    body->detach();
  }
  if (req.Body && req.Body != body) req.Body->Close();  // a wrapper the handler installed
  if (faulted) return outcome::close;
  if (w.hijacked()) return outcome::hijacked;
  bool keep = w.finish();
  if (broken) return outcome::close;
  if (!keep) {
    // A client told to close may have sent more meanwhile: unread, it would reset the
    // connection under the answer.
    if (!rs.bodyDone() || w.leaving()) linger();
    return outcome::close;
  }

  // Skip what the handler left of the body, within reason, to reach the next request. Only
  // that request is waited for, so the wait is timed (and given way under a shortage of
  // descriptors) as its head's would be: a client that stops partway through a body would
  // otherwise hold its connection for good, its answer long sent.
  if (!rs.bodyDone()) {
    if (readDeadline == 0) readDeadline = headDeadline(monoNow());
    markIdle();
    char scratch[8192];
    int64_t skipped = 0;
    rs.expectContinue = false;
    while (!rs.bodyDone()) {
      auto [n, err] = rs.readBody(std::span(scratch, sizeof scratch));
      if (err && err != kettrin::EOF_()) return outcome::close;
      skipped += static_cast<int64_t>(n);
      if (skipped > kMaxDrain) {
        linger();
        return outcome::close;
      }
    }
  }
  readDeadline = writeDeadline = 0;
  return outcome::next;
}

}  // namespace platform::http::internal
