#include "platform/websocket/conn.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/websocket/frame.hpp"

namespace platform::websocket {
namespace {

// Enough for many small frames per read; larger payloads are read straight into their own
// buffer, so this is all the per-connection read memory besides the frame being delivered.
constexpr size_t kReadBuffer = 8192;
// A payload buffer starts at what one read brings and doubles as its bytes arrive, never
// to the declared length at once: a peer that announces a large frame and sends nothing
// holds little memory.
constexpr size_t kPayloadFirst = kReadBuffer;

class serverConn final : public Conn {
 public:
  serverConn(std::shared_ptr<http::Conn> c, http::Request req, websocket::Config cfg)
      : c_(std::move(c)), req_(std::move(req)), cfg_(std::move(cfg)), rbuf_(new char[kReadBuffer]) {}

  ~serverConn() override { c_->Close(); }

  void SetMaxPayloadBytes(int64_t n) override { max_.store(n, std::memory_order_relaxed); }

  std::pair<std::string, Error> Receive() override {
    std::string payload;
    Error err = ReceiveInto(payload);
    return {std::move(payload), std::move(err)};
  }

  Error ReceiveInto(std::string& out) override {
    out.clear();
    if (failed_) return failErr_;
    for (;;) {
      frameHeader h;
      for (;;) {
        const auto r = parseFrameHeader(std::string_view(rbuf_.get() + rpos_, rend_ - rpos_), &h);
        if (r == parseResult::ok) break;
        if (r == parseResult::malformed) return protocolFailure(kCloseProtocolError);
        if (Error err = fill()) return fail(err);
      }
      if (uint16_t code = checkClientFrame(h, inFragment_)) return protocolFailure(code);
      rpos_ += h.size;

      if (isControl(h.opcode)) {
        std::string payload;
        if (Error err = readPayload(h, &payload)) return fail(err);
        if (h.opcode == kOpPing) {
          // A failed pong shows up as a failed read soon enough.
          if (!closeSent_.load()) c_->Write(encodeFrame(kOpPong, payload));
          continue;
        }
        if (h.opcode == kOpPong) continue;
        // A close frame: answer a malformed one at once; a well-formed one gets the normal
        // close from whoever closes this connection.
        if (uint16_t code = checkClosePayload(payload)) return protocolFailure(code);
        return fail(kettrin::EOF_());
      }

      inFragment_ = !h.fin;
      const int64_t max = max_.load(std::memory_order_relaxed);
      const uint64_t limit = max == 0 ? uint64_t(kDefaultMaxPayloadBytes) : uint64_t(max);
      if (max < 0 || h.length > limit) {
        // The payload stays unread, so the stream cannot be resumed.
        return fail(Error(std::string(kErrPayloadTooLarge)));
      }
      if (Error err = readPayload(h, &out)) {
        out.clear();
        return fail(err);
      }
      return Error();
    }
  }

  Error SendText(std::string_view data) override { return send(kOpText, data); }
  Error SendBinary(std::string_view data) override { return send(kOpBinary, data); }

  Error Close() override {
    Error err;
    if (!closeSent_.exchange(true)) err = c_->Write(encodeCloseFrame(kCloseNormal));
    Error cerr = c_->Close();
    return err ? err : cerr;
  }

  const http::Request& Request() const override { return req_; }
  const websocket::Config& Config() const override { return cfg_; }

  // The server is shutting down: the peer is told so with the closing frame, and the
  // connection ends when it answers with its own (its receive ends with EOF) or the
  // server's grace runs out. On an io thread: the frame is queued, not waited for.
  void goingAway() {
    if (!closeSent_.exchange(true)) c_->WriteDetached(encodeCloseFrame(kCloseGoingAway));
  }

 private:
  Error send(uint8_t opcode, std::string_view data) {
    if (closeSent_.load()) return Error("websocket: close sent");
    // The header goes out in front of the caller's bytes in one gather write: a large
    // payload is never copied just to prefix ten bytes.
    std::string head;  // at most 10 bytes: no allocation
    appendFrameHeader(&head, opcode, true, data.size());
    const std::string_view pieces[2] = {head, data};
    return c_->Write(std::span<const std::string_view>(pieces, data.empty() ? 1 : 2));
  }

  Error fail(const Error& err) {
    failed_ = true;
    failErr_ = err;
    return err;
  }

  // The peer broke the protocol: tell it why, and end the stream here.
  Error protocolFailure(uint16_t code) {
    if (!closeSent_.exchange(true)) c_->Write(encodeCloseFrame(code));
    return fail(kettrin::EOF_());
  }

  // Reads more bytes into the read buffer, keeping the unread ones.
  Error fill() {
    if (rpos_ > 0) {
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    auto [n, err] = c_->Read(std::span<char>(rbuf_.get() + rend_, kReadBuffer - rend_));
    if (n == 0 && !err) err = kettrin::EOF_();
    if (err) return err;
    rend_ += n;
    return Error();
  }

  Error readPayload(const frameHeader& h, std::string* out) {
    const uint64_t len = h.length;
    size_t have = 0;
    out->resize(static_cast<size_t>(std::min<uint64_t>(len, std::max(kPayloadFirst, rend_ - rpos_))));
    while (have < len) {
      if (have == out->size()) {
        out->resize(static_cast<size_t>(std::min<uint64_t>(len, uint64_t(out->size()) * 2)));
      }
      size_t n;
      if (rend_ > rpos_) {
        n = std::min(rend_ - rpos_, out->size() - have);
        std::memcpy(out->data() + have, rbuf_.get() + rpos_, n);
        rpos_ += n;
      } else if (out->size() - have < kReadBuffer) {
        // A small remainder: read through the buffer so the next headers come with it.
        if (Error err = fill()) return err;
        continue;
      } else {
        Error err;
        std::tie(n, err) = c_->Read(std::span<char>(out->data() + have, out->size() - have));
        if (n == 0 && !err) err = kettrin::EOF_();
        if (err) return err;
      }
      unmask(out->data() + have, n, h.mask, have);
      have += n;
    }
    return Error();
  }

  std::shared_ptr<http::Conn> c_;
  http::Request req_;
  websocket::Config cfg_;
  std::atomic<int64_t> max_{0};
  std::atomic<bool> closeSent_{false};

  // Reader state: touched by the receiving task only.
  std::unique_ptr<char[]> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  bool inFragment_ = false;
  bool failed_ = false;
  Error failErr_;
};

}  // namespace

std::shared_ptr<Conn> newServerConn(std::shared_ptr<http::Conn> c, http::Request handshake, Config config) {
  auto conn = std::make_shared<serverConn>(c, std::move(handshake), std::move(config));
  c->OnShutdown([w = std::weak_ptr<serverConn>(conn)] {
    if (auto self = w.lock()) self->goingAway();
  });
  return conn;
}

}  // namespace platform::websocket
