// The WebSocket frame reader: the input is what a client sent after the handshake. Every
// frame is received until the stream ends; what the server writes back is dropped.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/websocket/conn.hpp"

namespace {

using kettrin::Error;

// A taken-over connection that reads from the input in small pieces, so that frames
// split across reads are exercised too.
class inputConn final : public platform::http::Conn {
 public:
  inputConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  std::pair<size_t, Error> Read(std::span<char> dst) override {
    if (pos_ == size_) return {0, kettrin::EOF_()};
    size_t n = std::min({dst.size(), size_ - pos_, piece_});
    std::memcpy(dst.data(), data_ + pos_, n);
    pos_ += n;
    piece_ = piece_ * 3 % 1021 + 1;
    return {n, Error()};
  }
  Error Write(std::string_view) override { return Error(); }
  Error Close() override { return Error(); }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  bool IsTLS() const override { return false; }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0, piece_ = 7;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the payload limit: none, small, or refusing everything.
  const int64_t limits[] = {0, 16, 1 << 16, -1};
  auto conn = platform::websocket::newServerConn(std::make_shared<inputConn>(data + 1, size - 1),
                                                 platform::http::Request(), platform::websocket::Config());
  conn->SetMaxPayloadBytes(limits[data[0] % 4]);
  std::string payload;
  for (int i = 0; i < 10000 && !conn->ReceiveInto(payload); i++) {
  }
  conn->Close();
  return 0;
}
