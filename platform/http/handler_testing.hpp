// Test helpers for handlers: an in-process exchange with a recording response writer,
// and a raw HTTP/1.1 exchange over a loopback socket for the same table of cases.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/os/file.hpp"

namespace platform::http::testing {

struct Response {
  int status = 0;
  Header header;
  std::string body;
};

// Records what a handler answers: the header as it stood when sent, body bytes from
// Write and SendFile alike.
class RecordingWriter : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (wrote_) return;
    wrote_ = true;
    resp.status = code;
    resp.header = header_;
  }
  std::pair<size_t, Error> Write(std::string_view data) override {
    WriteHeader(200);
    resp.body.append(data);
    return {data.size(), Error()};
  }
  Error Flush() override { return Error(); }
  bool HeaderWritten() const override { return wrote_; }
  Error SendFile(int fd, int64_t offset, int64_t len) override {
    WriteHeader(200);
    std::string buf(static_cast<size_t>(len), '\0');
    int64_t n = os::ReadAt(fd, buf.data(), buf.size(), offset);
    if (n != len) return Error("short read");
    resp.body += buf;
    return Error();
  }
  std::pair<std::shared_ptr<Conn>, Error> Hijack() override { return {nullptr, Error("no")}; }

  Response resp;

 private:
  http::Header header_;
  bool wrote_ = false;
};

// A body handed out in pieces of at most `piece` bytes.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data, size_t piece = 1 << 20) : data_(std::move(data)), piece_(piece) {}
  std::pair<size_t, Error> Read(std::span<char> dst) override {
    if (dst.empty()) return {0, Error()};
    if (pos_ == data_.size()) return {0, kettrin::EOF_()};
    size_t n = std::min({dst.size(), data_.size() - pos_, piece_});
    std::copy_n(data_.data() + pos_, n, dst.data());
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds the request a server would hand over for this request line and header.
inline Request MakeRequest(std::string method, const std::string& target, const Fields& fields = {}) {
  Request r;
  r.Method = std::move(method);
  r.RequestURI = target;
  r.Url = ParseRequestURI(target).first;
  for (const auto& [k, v] : fields) r.Header->Add(k, v);
  r.Host = r.Header->Get("Host");
  r.Body = std::make_shared<StringBody>("");
  return r;
}

inline Response ServeInProcess(Handler& h, std::string method, const std::string& target,
                               const Fields& fields = {}) {
  Request r = MakeRequest(std::move(method), target, fields);
  RecordingWriter w;
  h.ServeHTTP(w, r);
  w.WriteHeader(200);
  return std::move(w.resp);
}

}  // namespace platform::http::testing
