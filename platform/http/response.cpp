// The response writer: the status line and header fields, body bytes held back to leave
// with the header, chunked or length-delimited bodies, and the connection's fate after.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/os/file.hpp"
#include "platform/http/internal/decimal.hpp"
#include "platform/http/internal/field_bytes.hpp"
#include "platform/os/gmtime.hpp"
#include "platform/http/internal/request.hpp"

namespace platform::http::internal {
namespace {

std::string_view dateNow() {
  thread_local time_t last = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    struct tm tm;
    os::GmTime(now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return std::string_view(buf, len);
}

}  // namespace

// True when a comma-separated header value holds the token.
bool hasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    auto comma = v.find(',');
    auto part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// A response head is built on the task's stack; only an unusually large one spills to
// the heap.
class ConnResponseWriter::HeadBuf {
 public:
  // Inline: a head is some thirty short pieces, and a call per piece showed in profiles.
  [[gnu::always_inline]] HeadBuf& operator+=(std::string_view s) {
    if (n_ + s.size() + 8 <= sizeof small_) [[likely]] {
      copyShort(small_ + n_, s.data(), s.size());
      n_ += s.size();
      return *this;
    }
    return spill(s);
  }
  HeadBuf& operator+=(char c) { return *this += std::string_view(&c, 1); }
  // A field's name, or its value, checked as it is copied in (the check and the copy read
  // the same words); false, with nothing appended, when the name holds a byte no name may,
  // or the value a line break.
  bool putName(std::string_view k) { return !k.empty() && put<true>(k); }
  bool putValue(std::string_view v) { return put<false>(v); }
  std::string_view view() const { return spilled_ ? std::string_view(big_) : std::string_view(small_, n_); }

 private:
  // Up to 16 bytes in two overlapping moves, with room for them known to be there.
  [[gnu::always_inline]] static void copyShort(char* d, const char* p, size_t n) {
    if (n >= 8) {
      if (n > 16) {
        std::memcpy(d, p, n);
        return;
      }
      field_bytes::store8(d, field_bytes::load8(p));
      field_bytes::store8(d + n - 8, field_bytes::load8(p + n - 8));
      return;
    }
    if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
      return;
    }
    for (size_t i = 0; i < n; i++) d[i] = p[i];
  }
  template <bool kName>
  [[gnu::always_inline]] bool put(std::string_view s) {
    using namespace field_bytes;
    if (n_ + s.size() + 8 > sizeof small_) [[unlikely]] {
      if (kName ? !validFieldName(s) : hasLineBreak(s)) return false;
      spill(s);
      return true;
    }
    // Written past n_ as checked, and kept only once the whole piece passed.
    char* d = small_ + n_;
    if (kName ? anyBad(s, badNameWord, badNameByte, d) : anyBad(s, lineBreakWord, lineBreakByte, d)) return false;
    n_ += s.size();
    return true;
  }
  [[gnu::noinline]] HeadBuf& spill(std::string_view s) {
    if (!spilled_) {
      big_.reserve(2 * (n_ + s.size()));
      big_.assign(small_, n_);
      spilled_ = true;
      n_ = sizeof small_ + 1;  // never fits again: every later piece goes to big_
    }
    big_.append(s);
    return *this;
  }

  char small_[1024];
  size_t n_ = 0;
  bool spilled_ = false;
  std::string big_;
};

ConnResponseWriter::ConnResponseWriter(RequestState* rs) : rs_(rs), c_(rs->conn) {
  hdr_.Reserve(kHeaderFieldsReserve);
  isHead_ = rs->req.Method == "HEAD";
}

void ConnResponseWriter::WriteHeader(int code) {
  if (hijacked_ || status_ != 0) return;
  if (code < 100 || code > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
  status_ = code;
  bodyAllowed_ = !((code >= 100 && code < 200) || code == 204 || code == 304);
  // The first Content-Length field read where it stands, not copied out.
  const std::string* cl = nullptr;
  for (const auto& [k, v] : hdr_.Fields()) {
    if (k.size() == 14 && EqualFold(k, "Content-Length")) {
      cl = &v;
      break;
    }
  }
  if (cl != nullptr && !cl->empty()) {
    // Most often the file server's own digits: read without strtoll's locale and sign work.
    if (cl->size() <= 18) {
      int64_t v = 0;
      bool digits = true;
      for (char c : *cl) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      if (digits) {
        declared_ = v;
        return;
      }
    }
    char* endp = nullptr;
    long long v = std::strtoll(cl->c_str(), &endp, 10);
    if (endp && *endp == 0 && v >= 0 && (*cl)[0] != '-' && (*cl)[0] != '+') declared_ = v;
    else hdr_.Del("Content-Length");
  }
}

std::pair<size_t, Error> ConnResponseWriter::Write(std::string_view data) {
  if (hijacked_) return {0, Error(std::string(kErrHijacked))};
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed_) return {0, Error("http: request method or response status code does not allow body")};
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
    return {0, Error("http: wrote more than the declared Content-Length")};
  written_ += static_cast<int64_t>(data.size());
  if (isHead_) return {data.size(), Error()};
  if (written_ == declared_ && pending_.empty() && !headerSent() && rs_->bodyDone()) {
    // The whole declared body in one piece (a cached file): out with the header now,
    // without holding a copy.
    send(false, data);
    if (err_) return {0, err_};
  } else if (pending_.size() + data.size() <= kWriteBuffer) {
    pending_.append(data);
  } else {
    send(false, data);
    if (err_) return {0, err_};
  }
  return {data.size(), Error()};
}

Error ConnResponseWriter::Flush() {
  if (hijacked_) return Error(std::string(kErrHijacked));
  if (status_ == 0) WriteHeader(200);
  send(false, {});
  return err_;
}

// Small bodies leave with the header in one write; larger ones are the transport's to send.
Error ConnResponseWriter::SendFile(int fd, int64_t offset, int64_t len) {
  if (hijacked_) return Error(std::string(kErrHijacked));
  if (status_ == 0) WriteHeader(200);
  if (len <= 0) return Error();
  if (!bodyAllowed_) return Error("http: request method or response status code does not allow body");
  if (declared_ >= 0 && written_ + len > declared_) return Error("http: wrote more than the declared Content-Length");
  if (isHead_) {
    written_ += len;
    return Error();
  }
  // Small bodies go out with the header in one write.
  if (pending_.size() + static_cast<size_t>(len) <= kWriteBuffer) {
    size_t old = pending_.size();
    pending_.resize(old + static_cast<size_t>(len));
    int64_t got = 0;
    while (got < len) {
      int err = 0;
      int64_t n = os::ReadAt(fd, pending_.data() + old + got, static_cast<size_t>(len - got), offset + got, &err);
      if (n <= 0) {
        pending_.resize(old);
        return n < 0 ? kettrin::ErrnoError("read", err) : Error("unexpected EOF");
      }
      got += n;
    }
    written_ += len;
    return Error();
  }
  written_ += len;
  std::string head = headerSent() ? std::string() : buildHeader(false);
  std::string chunkHead;
  if (chunked_) chunkHead = hexLen(static_cast<size_t>(len)) + "\r\n";
  std::string first = head + pending_ + chunkHead;
  pending_.clear();
  if (Error e = c_.sendFile(first, fd, offset, len)) return fail(e);
  if (chunked_) return writeRaw("\r\n");
  return Error();
}

std::pair<std::shared_ptr<Conn>, Error> ConnResponseWriter::Hijack() {
  if (hijacked_) return {nullptr, Error(std::string(kErrHijacked))};
  if (status_ != 0) send(false, {});
  if (err_) return {nullptr, err_};
  hijacked_ = true;
  return {c_.takeOver(), Error()};
}

bool ConnResponseWriter::finish() {
  if (hijacked_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!headerSent() || !pending_.empty() || chunked_) send(true, {});
  if (declared_ >= 0 && written_ < declared_ && !isHead_ && bodyAllowed_) closeAfter_ = true;
  return !closeAfter_ && !err_;
}

std::string ConnResponseWriter::hexLen(size_t n) {
  char b[24];
  int k = std::snprintf(b, sizeof b, "%zx", n);
  return std::string(b, static_cast<size_t>(k));
}

Error ConnResponseWriter::fail(Error e) {
  err_ = e;
  closeAfter_ = true;
  c_.markBroken();
  return e;
}

Error ConnResponseWriter::writeRaw(std::string_view s) {
  asio::const_buffer b(s.data(), s.size());
  if (Error e = c_.write(std::span(&b, 1))) return fail(e);
  return Error();
}

std::string ConnResponseWriter::buildHeader(bool final) {
  HeadBuf h;
  buildHeader(final, h);
  return std::string(h.view());
}

void ConnResponseWriter::buildHeader(bool final, HeadBuf& h) {
  rs_->headerSent = true;
  const Request& req = rs_->req;
  bool http11 = rs_->parser.httpVersion >= 11;
  int code = status_ ? status_ : 200;
  char digits[24];
  std::string_view codeText = decimal(static_cast<uint64_t>(code), digits);
  h += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  h += codeText;
  h += ' ';
  auto text = StatusText(code);
  if (text.empty()) {
    h += "status code ";
    h += codeText;
  } else {
    h += text;
  }
  h += "\r\n";

  if (!rs_->parser.keep_alive() || rs_->lastOnConn || c_.draining()) closeAfter_ = true;
  // The client is waiting to be told to send a body we never asked for: we cannot tell
  // where the next request would start.
  if (rs_->expectContinue && !rs_->bodyDone()) closeAfter_ = true;
  if (!rs_->bodyDone() && req.ContentLength > kMaxDrain) closeAfter_ = true;

  bool addLength = false, addChunked = false;
  if (bodyAllowed_ && declared_ < 0) {
    if (final) {
      addLength = !isHead_ || written_ > 0;
    } else if (http11) {
      chunked_ = addChunked = true;
    } else {
      closeAfter_ = true;  // the body ends where the connection does
    }
  }
  // What the handler set for Connection and Date, found in the one pass over the fields
  // that writes them out (the first Connection field decides, as a look-up would). Neither
  // name is one the pass leaves out.
  const std::string* connection = nullptr;
  bool hasDate = false;
  for (const auto& [k, v] : hdr_.Fields()) {
    if ((!bodyAllowed_ || addChunked) && k.size() == 17 && EqualFold(k, "Transfer-Encoding")) continue;
    if (!h.putName(k)) continue;  // a name no field may have is left out
    if (connection == nullptr && k.size() == 10 && EqualFold(k, "Connection")) connection = &v;
    if (k.size() == 4 && EqualFold(k, "Date")) hasDate = true;
    h += ": ";
    if (!h.putValue(v)) [[unlikely]] {
      for (char ch : v) h += (ch == '\r' || ch == '\n') ? ' ' : ch;  // no header injection
    }
    h += "\r\n";
  }
  const bool connectionClose = connection != nullptr && hasToken(*connection, "close");
  if (connectionClose) closeAfter_ = true;
  if (!hasDate) {
    h += "Date: ";
    h += dateNow();
    h += "\r\n";
  }
  if (addLength) {
    h += "Content-Length: ";
    h += decimal(static_cast<uint64_t>(written_), digits);
    h += "\r\n";
  }
  if (addChunked) h += "Transfer-Encoding: chunked\r\n";
  if (!closeAfter_ && code >= 200 && rs_->bodyDone() && c_.moveAsked()) closeAfter_ = leaving_ = true;
  if (closeAfter_) {
    if (!connectionClose) h += "Connection: close\r\n";
  } else if (!http11) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
}

// Sends the header if not sent yet, the pending body bytes and extra; final ends a
// chunked body.
void ConnResponseWriter::send(bool final, std::string_view extra) {
  if (err_) return;
  HeadBuf head;
  std::array<asio::const_buffer, 5> b;
  size_t n = 0;
  if (!headerSent()) {
    buildHeader(final, head);
    b[n++] = asio::buffer(head.view().data(), head.view().size());
  }
  std::string chunkHead;
  size_t bodyLen = isHead_ ? 0 : pending_.size() + extra.size();
  if (!bodyAllowed_ || isHead_) bodyLen = 0;
  if (bodyLen > 0) {
    if (chunked_) {
      chunkHead = hexLen(bodyLen) + "\r\n";
      b[n++] = asio::buffer(chunkHead);
    }
    if (!pending_.empty()) b[n++] = asio::buffer(pending_);
    if (!extra.empty()) b[n++] = asio::buffer(extra.data(), extra.size());
  }
  static constexpr std::string_view kCRLF = "\r\n", kLast = "0\r\n\r\n", kCRLFLast = "\r\n0\r\n\r\n";
  if (chunked_) {
    if (bodyLen > 0 && final) b[n++] = asio::buffer(kCRLFLast.data(), kCRLFLast.size());
    else if (bodyLen > 0) b[n++] = asio::buffer(kCRLF.data(), kCRLF.size());
    else if (final) b[n++] = asio::buffer(kLast.data(), kLast.size());
  }
  if (n > 0) {
    if (Error e = c_.write(std::span(b.data(), n))) fail(e);
  }
  pending_.clear();
}

}  // namespace platform::http::internal
