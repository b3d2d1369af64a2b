// The request-body limiter.
#include <algorithm>

#include "platform/http/http.hpp"

namespace platform::http {
namespace {

class maxBytesBody final : public Body {
 public:
  maxBytesBody(ResponseWriter& w, std::shared_ptr<Body> inner, int64_t n)
      : w_(w), inner_(std::move(inner)), left_(std::max<int64_t>(n, 0)) {}

  std::pair<size_t, Error> Read(std::span<char> dst) override {
    if (err_) return {0, err_};
    if (dst.empty()) return {0, Error()};
    // One byte more than is left is enough to tell "at the limit" from "past it", and
    // keeps a large read from pulling bytes that would only be thrown away.
    if (static_cast<uint64_t>(dst.size()) - 1 > static_cast<uint64_t>(left_)) {
      dst = dst.first(static_cast<size_t>(left_) + 1);
    }
    auto [n, err] = inner_->Read(dst);
    if (static_cast<int64_t>(n) <= left_) {
      left_ -= static_cast<int64_t>(n);
      err_ = err;
      return {n, err};
    }
    // Past the limit: this read fails, with the bytes up to the limit, so that a reader
    // learns of the limit from the read that ran into it. Every later read fails too.
    size_t keep = static_cast<size_t>(left_);
    left_ = 0;
    err_ = Error(std::string(kErrBodyTooLarge));
    // The client may still be sending: the connection cannot be reused.
    if (!w_.HeaderWritten()) w_.Header().Set("Connection", "close");
    return {keep, err_};
  }

  Error Close() override { return inner_->Close(); }

 private:
  ResponseWriter& w_;
  std::shared_ptr<Body> inner_;
  int64_t left_;
  Error err_;
};

}  // namespace

std::shared_ptr<Body> MaxBytesReader(ResponseWriter& w, std::shared_ptr<Body> inner, int64_t n) {
  return std::make_shared<maxBytesBody>(w, std::move(inner), n);
}

}  // namespace platform::http
