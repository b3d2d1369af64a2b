// A connection taken over by its handler: reads and writes from any thread, writes queued
// and run one at a time on the socket's thread.
#include <array>
#include <cstring>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/internal/hijack.hpp"

#include "platform/http/internal/conn.hpp"

namespace platform::http::internal {
namespace {

class HijackedConn final : public Conn {
 public:
  HijackedConn(std::shared_ptr<ConnState> c, std::string leftover) : c_(std::move(c)), left_(std::move(leftover)) {}
  ~HijackedConn() override { c_->closeAny(); }
  std::pair<size_t, Error> Read(std::span<char> dst) override {
    if (dst.empty()) return {0, Error()};
    if (leftOff_ < left_.size()) {
      size_t n = std::min(dst.size(), left_.size() - leftOff_);
      std::memcpy(dst.data(), left_.data() + leftOff_, n);
      leftOff_ += n;
      if (leftOff_ == left_.size()) std::string().swap(left_), leftOff_ = 0;
      return {n, Error()};
    }
    if (c_->writes.closed()) return {0, kettrin::EOF_()};
    error_code ec;
    Transport& t = c_->transport;
    size_t n = t.onOwnTask() ? t.readSomeTask(dst.data(), dst.size(), ec)
                             : t.readSomeAny(dst.data(), dst.size(), ec, c_);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return {0, kettrin::EOF_()};
    if (ec) return {0, Error("read tcp " + c_->transport.peer() + ": " + ec.message())};
    return {n, Error()};
  }
  Error Write(std::string_view data) override { return c_->writes.write(*c_, std::span(&data, 1)); }
  Error Write(std::span<const std::string_view> pieces) override { return c_->writes.write(*c_, pieces); }
  void WriteDetached(std::string data) override { c_->writes.writeDetached(*c_, std::move(data)); }
  void OnShutdown(std::function<void()> fn) override { c_->writes.setOnShutdown(std::move(fn), c_->run->draining); }
  Error Close() override {
    c_->closeAny();
    return Error();
  }
  std::string RemoteAddr() const override { return c_->transport.peer(); }
  bool IsTLS() const override { return c_->transport.tls() != nullptr; }

 private:
  std::shared_ptr<ConnState> c_;
  std::string left_;
  size_t leftOff_ = 0;
};

// A queued write is done: its writer wakes, or, when nobody waits for it, it goes.
void finish(QueuedWrite* r) {
  if (r->detached) delete r;
  else r->done.Notify();  // r is gone after this
}

}  // namespace

std::shared_ptr<Conn> newHijackedConn(std::shared_ptr<ConnState> c, std::string leftover) {
  return std::make_shared<HijackedConn>(std::move(c), std::move(leftover));
}

bool WriteQueue::enqueue(QueuedWrite* r, bool& startPump) {
  platform::os::MutexLock l(mu_);
  if (dead_) return false;
  if (tail_) tail_->next = r;
  else head_ = r;
  tail_ = r;
  startPump = !writing_;
  writing_ = true;
  return true;
}

Error WriteQueue::write(ConnState& c, std::span<const std::string_view> pieces) {
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total == 0) return Error();
  auto closedErr = [&c] { return Error("write tcp " + c.transport.peer() + ": use of closed network connection"); };
  // On the connection's own task with no other write under way, write straight from the
  // task: no queue, no hop through the event loop, no copy. Others that come meanwhile
  // queue up behind and are started when this write is done.
  if (c.onOwnTask()) {
    bool direct = false;
    {
      platform::os::MutexLock l(mu_);
      if (dead_) return closedErr();
      if (!writing_) writing_ = direct = true;
    }
    if (direct) return writeFromTask(c, pieces);
  }
  QueuedWrite r;
  r.bufs.reserve(pieces.size());
  for (auto p : pieces)
    if (!p.empty()) r.bufs.push_back(asio::buffer(p.data(), p.size()));
  bool startPump = false;
  if (!enqueue(&r, startPump)) return closedErr();
  if (startPump) {
    if (c.io->stopped) {
      failAll(closedErr());
    } else {
      asio::dispatch(c.sock().get_executor(), [self = c.shared_from_this()] { self->writes.pump(*self); });
    }
  }
  r.done.Wait();
  return r.err;
}

Error WriteQueue::writeFromTask(ConnState& c, std::span<const std::string_view> pieces) {
  std::array<asio::const_buffer, 8> small;
  std::vector<asio::const_buffer> big;
  std::span<const asio::const_buffer> bufs;
  if (pieces.size() <= small.size()) {
    for (size_t i = 0; i < pieces.size(); i++) small[i] = asio::buffer(pieces[i].data(), pieces[i].size());
    bufs = std::span(small.data(), pieces.size());
  } else {
    for (auto p : pieces) big.push_back(asio::buffer(p.data(), p.size()));
    bufs = big;
  }
  error_code ec;
  c.transport.writeAll(bufs, ec);
  bool queued;
  {
    platform::os::MutexLock l(mu_);
    // Queued writers are started even on a closed socket: their writes fail and wake them.
    queued = head_ != nullptr;
    if (!queued) writing_ = false;
  }
  if (queued) pump(c);  // we are on the socket's thread
  if (ec) return c.transport.writeError(ec);
  return Error();
}

void WriteQueue::writeDetached(ConnState& c, std::string data) {
  if (data.empty()) return;
  auto* r = new QueuedWrite;
  r->detached = true;
  r->held = std::move(data);
  r->bufs.push_back(asio::buffer(r->held));
  bool startPump = false;
  if (!enqueue(r, startPump)) {
    delete r;
    return;
  }
  if (!startPump) return;
  if (c.io->stopped) failAll(Error("use of closed network connection"));
  else asio::dispatch(c.sock().get_executor(), [self = c.shared_from_this()] { self->writes.pump(*self); });
}

void WriteQueue::setOnShutdown(std::function<void()> fn, const std::atomic<bool>& draining) {
  bool now;
  {
    platform::os::MutexLock l(mu_);
    onShutdown_ = std::move(fn);
    now = draining.load() && !shutdownNoticed_;
  }
  if (now) noticeShutdown();
}

void WriteQueue::noticeShutdown() {
  std::function<void()> fn;
  {
    platform::os::MutexLock l(mu_);
    if (shutdownNoticed_ || !onShutdown_) return;
    shutdownNoticed_ = true;
    fn = std::move(onShutdown_);
  }
  fn();
}

namespace {

// Where a queued write stands: which buffer, and how far into it.
struct WriteAt {
  size_t buf = 0, off = 0;
};

// Writes on from at until the write is done or the TLS layer has to wait.
TlsConn::Step tlsWriteOn(TlsConn& tls, const QueuedWrite& r, WriteAt& at) {
  while (at.buf < r.bufs.size()) {
    const auto& b = r.bufs[at.buf];
    if (at.off == b.size()) {
      at.buf++;
      at.off = 0;
      continue;
    }
    TlsConn::Step s = tls.Write(static_cast<const char*>(b.data()) + at.off, b.size() - at.off);
    if (s.want != TlsConn::Want::kNothing || s.ec) return s;
    at.off += s.n;
  }
  return TlsConn::Step{};
}

}  // namespace

// What one system write of a queued write takes at most.
constexpr size_t kWriteStep = 64 << 10;

void WriteQueue::pump(ConnState& c) {
  QueuedWrite* r;
  {
    platform::os::MutexLock l(mu_);
    r = head_;
    if (!r) {
      writing_ = false;
      return;
    }
  }
  // Each step of the write (a TLS step, a system write) starts the stall limit over: a step
  // follows the client having made room, so where the system does not count what the client
  // took, the limit runs from the last of them.
  auto cb = [self = c.shared_from_this(), r](error_code ec, size_t) {
    self->clock.stallEnds();
    WriteQueue& q = self->writes;
    {
      platform::os::MutexLock l(q.mu_);
      q.head_ = r->next;
      if (!q.head_) q.tail_ = nullptr;
    }
    if (ec) r->err = self->transport.writeError(ec);
    finish(r);
    q.pump(*self);
  };
  if (TlsConn* tls = c.transport.tls()) {
    auto at = std::make_shared<WriteAt>();
    c.tlsAsync(
        [&clock = c.clock, tls, r, at] {
          clock.stallStartsNow();
          return tlsWriteOn(*tls, *r, *at);
        },
        std::move(cb));
  } else {
    asio::async_write(
        c.sock(), r->bufs,
        [&clock = c.clock](const error_code& ec, size_t) -> size_t {  // asked before each system write
          if (ec) return 0;
          clock.stallStartsNow();
          return kWriteStep;
        },
        std::move(cb));
  }
}

void WriteQueue::failAll(const Error& err) {
  QueuedWrite* r;
  {
    platform::os::MutexLock l(mu_);
    dead_ = true;
    r = head_;
    head_ = tail_ = nullptr;
    writing_ = false;
  }
  while (r) {
    QueuedWrite* next = r->next;
    r->err = err;
    finish(r);
    r = next;
  }
}

}  // namespace platform::http::internal
