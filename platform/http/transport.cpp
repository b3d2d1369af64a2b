// The connection's reads and writes, on its own task or from any thread, and TLS stepped
// without a task. What differs by system (plain writes, the file send) is in
// transport_linux.cpp and transport_windows.cpp.
#include "platform/http/internal/transport.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <boost/asio/dispatch.hpp>

#include "platform/os/file.hpp"

namespace platform::http::internal {

using boost::asio::ip::tcp;

bool Transport::startTls(SSL_CTX* ctx, error_code& ec) {
  tlsFd_ = static_cast<std::intptr_t>(sock_.native_handle());
  tls_ = TlsConn::New(ctx, &tlsFd_, ec);
  return tls_ != nullptr;
}

void Transport::close() {
  error_code ec;
  tlsFd_ = -1;
  if (sock_.is_open()) {
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
}

void Transport::tlsAsync(std::function<TlsConn::Step()> step, std::function<void(error_code, size_t)> done,
                         std::shared_ptr<void> keep) {
  TlsConn::Step s = step();
  if (s.want == TlsConn::Want::kNothing) {
    done(s.ec, s.n);
    return;
  }
  sock_.async_wait(s.want == TlsConn::Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                   [this, keep = std::move(keep), step = std::move(step), done = std::move(done)](error_code ec) mutable {
                     if (ec) {
                       done(ec, 0);
                       return;
                     }
                     tlsAsync(std::move(step), std::move(done), std::move(keep));
                   });
}

template <class Step>
size_t Transport::tlsSteps(Step step, error_code& ec) {
  for (;;) {
    TlsConn::Step s = step();
    if (s.want == TlsConn::Want::kNothing) {
      ec = s.ec;
      return s.n;
    }
    if (s.want == TlsConn::Want::kWrite) {
      waitWritable(ec);
    } else {
      waitFor(tcp::socket::wait_read, ec);
    }
    if (ec) return 0;
  }
}

size_t Transport::readSome(char* p, size_t n, error_code& ec) {
  size_t got;
  if (tls_) {
    got = tlsSteps([&] { return tls_->Read(p, n); }, ec);
  } else {
    got = sock_.read_some(asio::buffer(p, n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
      got = onTask([&](asio::yield_context& y) { return sock_.async_read_some(asio::buffer(p, n), y[ec]); });
  }
  yieldPastTurn(owner_, got);
  return got;
}

size_t Transport::readSomeTask(char* p, size_t n, error_code& ec) {
  if (tls_) return tlsSteps([&] { return tls_->Read(p, n); }, ec);
  return onTask([&](asio::yield_context& y) { return sock_.async_read_some(asio::buffer(p, n), y[ec]); });
}

size_t Transport::readSomeAny(char* p, size_t n, error_code& ec, const std::shared_ptr<void>& keep) {
  Waiter w;
  size_t got = 0;
  asio::dispatch(sock_.get_executor(), [&, keep] {
    auto cb = [&](error_code e, size_t k) {
      ec = e;
      got = k;
      w.Notify();
    };
    if (tls_) tlsAsync([&] { return tls_->Read(p, n); }, cb, keep);
    else sock_.async_read_some(asio::buffer(p, n), cb);
  });
  w.Wait();
  return got;
}

void Transport::writeAll(std::span<const asio::const_buffer> bufs, error_code& ec) {
  if (broken_) {
    ec = asio::error::broken_pipe;
    return;
  }
  if (tls_) {
    // Each write is a record of its own: gather small responses into one.
    size_t total = 0;
    for (auto& b : bufs) total += b.size();
    std::string joined;
    asio::const_buffer one;
    if (bufs.size() > 1 && total <= (size_t{128} << 10)) {
      joined.reserve(total);
      for (auto& b : bufs) joined.append(static_cast<const char*>(b.data()), b.size());
      one = asio::buffer(joined);
      bufs = std::span(&one, 1);
    }
    for (auto& b : bufs) {
      const char* p = static_cast<const char*>(b.data());
      size_t left = b.size();
      while (left > 0 && !ec) {
        size_t k = tlsSteps([&] { return tls_->Write(p, left); }, ec);
        p += k;
        left -= k;
        yieldPastTurn(owner_, k);
      }
      if (ec) break;
    }
  } else {
    writePlain(bufs, ec);
  }
  if (ec) broken_ = true;
}

Error Transport::sendFile(std::string_view first, int fd, int64_t offset, int64_t len) {
  return tls_ ? sendFileFromReads(first, fd, offset, len) : sendFilePlain(first, fd, offset, len);
}

// Encryption needs the bytes in memory: bounded reads. On Windows a plain file goes this way
// too from a thread with no task to suspend (transport_windows.cpp).
Error Transport::sendFileFromReads(std::string_view first, int fd, int64_t offset, int64_t len) {
  std::string block;
  block.resize(size_t{64} << 10);
  int64_t done = 0;
  bool firstOut = false;
  while (done < len) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(block.size())));
    int err = 0;
    int64_t n = os::ReadAt(fd, block.data(), want, offset + done, &err);
    if (n <= 0) return n < 0 ? kettrin::ErrnoError("read", err) : Error("unexpected EOF");
    std::array<asio::const_buffer, 2> b{asio::buffer(first.data(), first.size()),
                                        asio::buffer(block.data(), static_cast<size_t>(n))};
    error_code ec;
    writeAll(firstOut ? std::span(b).subspan(1) : std::span(b), ec);
    firstOut = true;
    if (ec) return writeError(ec);
    done += n;
  }
  return Error();
}

void Transport::waitFor(tcp::socket::wait_type what, error_code& ec) {
  if (onOwnTask()) {
    onTask([&](asio::yield_context& y) { sock_.async_wait(what, y[ec]); });
  } else {
    // Not the connection's task: a thread of the handler's that writes the answer while the
    // handler waits for it, which has no task to suspend.
    blockUntilReady(what, ec);
  }
}

void Transport::waitWritable(error_code& ec) {
  WriteWait stalled(*clock_);
  waitFor(tcp::socket::wait_write, ec);
}

Error Transport::waitWritable() {
  error_code ec;
  waitWritable(ec);
  if (ec) return writeError(ec);
  return Error();
}

}  // namespace platform::http::internal
