// One request on a connection: its parser, its body reader and its response writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>

#include "platform/http/http.hpp"
#include "platform/http/internal/balance.hpp"
#include "platform/http/internal/conn.hpp"

namespace platform::http::internal {

namespace bhttp = boost::beast::http;

// ---------------------------------------------------------------------------------------
// The request parser: Beast's, with our own callbacks so that fields go straight into the
// request's header and body bytes straight into the reader's buffer.

class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request* r) : req_(r) {
    req_->Header->Reserve(kHeaderFieldsReserve);
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);
    eager(false);
  }
  int httpVersion = 11;
  char* dst = nullptr;
  size_t dstLen = 0;
  size_t got = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    req_->Method.assign(method.data(), method.size());
    req_->RequestURI.assign(target.data(), target.size());
    httpVersion = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    if (++fields_ > kMaxHeaderFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    req_->Header->Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t take(boost::beast::string_view body) {
    size_t n = std::min(body.size(), dstLen - got);
    std::memcpy(dst + got, body.data(), n);
    got += n;
    return n;
  }
  size_t on_body_impl(boost::beast::string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  Request* req_;
  size_t fields_ = 0;
};

// What one request's body reader and response writer ask of their connection, and all
// they may: write to it, read more of the body, mark it broken, and hand it over.
class RequestConn {
 public:
  explicit RequestConn(ConnState& c) : c_(&c) {}

  // Writes all of bufs; the error, if any, names the client.
  Error write(std::span<const asio::const_buffer> bufs) {
    error_code ec;
    c_->transport.writeAll(bufs, ec);
    if (ec) return c_->transport.writeError(ec);
    return Error();
  }
  // Sends first, then len bytes of the file from offset.
  Error sendFile(std::string_view first, int fd, int64_t offset, int64_t len) {
    return c_->transport.sendFile(first, fd, offset, len);
  }
  // A read or write failed, or the body cannot be framed: the connection closes after this
  // request.
  void markBroken() { c_->transport.markBroken(); }
  // The server is shutting down: the connection closes after this answer.
  bool draining() const { return c_->run->draining; }
  // Asked of an answer that would keep the connection: whether it closes instead, so that
  // its client comes back on a quieter thread (balance.hpp). A connection leaves only where
  // nothing of a next request has come yet, so that none needs sending again; each answer
  // that leaves takes one of its thread's asked moves.
  bool moveAsked() const { return c_->readBuf.empty() && takeMoveAsked(c_->io->movesAsked); }

  // The bytes read past the head, and more of them; fillBody's wait is under the body
  // stall limit.
  ReadBuffer& input() const { return c_->readBuf; }
  bool readMore(error_code& ec) const { return c_->fillBody(ec); }

  // The handler takes the connection over: it keeps its own time, and what was read past
  // the head comes first from its reads.
  std::shared_ptr<Conn> takeOver() {
    c_->clock.clearDeadlines();
    c_->hijacked = true;
    std::string left(c_->readBuf.unread());
    c_->readBuf.clear();
    return newHijackedConn(c_->shared_from_this(), std::move(left));
  }
  bool takenOver() const { return c_->hijacked; }

 private:
  ConnState* c_;
};

// Request state shared by the body reader and the response writer.
struct RequestState {
  explicit RequestState(ConnState& c) : conn(c), parser(&req) {}
  RequestConn conn;
  Request req;
  RequestParser parser;  // fills req
  bool expectContinue = false;  // the client waits for "100 Continue" before the body
  bool headerSent = false;
  bool lastOnConn = false;  // the connection closes after this request's answer
  Error bodyErr;

  bool bodyDone() const { return parser.is_done(); }
  std::pair<size_t, Error> readBody(std::span<char> dst);
};

class ConnResponseWriter final : public ResponseWriter {
 public:
  explicit ConnResponseWriter(RequestState* rs);

  http::Header& Header() override { return hdr_; }
  void WriteHeader(int code) override;
  std::pair<size_t, Error> Write(std::string_view data) override;
  Error Flush() override;
  bool HeaderWritten() const override { return status_ != 0; }
  Error SendFile(int fd, int64_t offset, int64_t len) override;
  std::pair<std::shared_ptr<Conn>, Error> Hijack() override;

  // After the handler: whatever is still to send. Returns false when the connection must
  // not carry another request.
  bool finish();
  bool hijacked() const { return hijacked_; }
  // Whether the connection closes to move to a quieter thread (balance.hpp).
  bool leaving() const { return leaving_; }

 private:
  class HeadBuf;

  bool headerSent() const { return rs_->headerSent; }
  static std::string hexLen(size_t n);
  Error fail(Error e);
  Error writeRaw(std::string_view s);
  std::string buildHeader(bool final);
  void buildHeader(bool final, HeadBuf& h);
  void send(bool final, std::string_view extra);

  RequestState* rs_;
  RequestConn c_;
  http::Header hdr_;
  int status_ = 0;
  bool bodyAllowed_ = true;
  bool isHead_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool leaving_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  Error err_;
};

}  // namespace platform::http::internal
