// File bodies on Linux: small ones read into the header's write, large ones sent with
// sendfile behind a header held back with MSG_MORE, or read in blocks for TLS.
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/http/internal/request.hpp"

namespace platform::http::internal {

Error respWriter::SendFile(int fd, int64_t offset, int64_t len) {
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
      ssize_t n = ::pread(fd, pending_.data() + old + got, static_cast<size_t>(len - got), offset + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pending_.resize(old);
        return n < 0 ? kettrin::ErrnoError("read", errno) : Error("unexpected EOF");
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
  if (c_->tls) {
    // Encryption needs the bytes in memory: bounded reads.
    std::string first = head + pending_ + chunkHead;
    pending_.clear();
    std::string block;
    block.resize(64 * 1024);
    int64_t done = 0;
    bool firstOut = false;
    while (done < len) {
      size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(block.size())));
      ssize_t n = ::pread(fd, block.data(), want, offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n < 0 ? kettrin::ErrnoError("read", errno) : Error("unexpected EOF"));
      std::array<asio::const_buffer, 2> b{asio::buffer(first), asio::buffer(block.data(), static_cast<size_t>(n))};
      error_code ec;
      c_->writeAll(firstOut ? std::span(b).subspan(1) : std::span(b), ec);
      firstOut = true;
      if (ec) return fail(Error("write tcp " + c_->remote + ": " + ec.message()));
      done += n;
    }
    if (chunked_) return writeRaw("\r\n");
    return Error();
  }
  // Plain TCP: the header is held back (MSG_MORE) so that it leaves with the file's first bytes.
  std::string first = head + pending_ + chunkHead;
  pending_.clear();
  int sfd = c_->sock.native_handle();
  size_t off = 0;
  while (off < first.size()) {
    ssize_t n = ::send(sfd, first.data() + off, first.size() - off, MSG_MORE | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Error e = waitWritable()) return e;
      continue;
    }
    if (n < 0) return fail(kettrin::ErrnoError("write tcp " + c_->remote, errno));
    off += static_cast<size_t>(n);
  }
  off_t pos = static_cast<off_t>(offset);
  int64_t left = len;
  while (left > 0) {
    ssize_t n = ::sendfile(sfd, fd, &pos, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Error e = waitWritable()) return e;
      continue;
    }
    if (n < 0) return fail(kettrin::ErrnoError("sendfile", errno));
    if (n == 0) return fail(Error("unexpected EOF"));
    left -= n;
  }
  if (chunked_) return writeRaw("\r\n");
  return Error();
}

Error respWriter::waitWritable() {
  error_code ec;
  if (c_->onOwnTask()) {
    onTask([&](asio::yield_context& y) { c_->sock.async_wait(tcp::socket::wait_write, y[ec]); });
  } else {
    pollfd p{c_->sock.native_handle(), POLLOUT, 0};
    ::poll(&p, 1, -1);
  }
  if (ec) return fail(Error("write tcp " + c_->remote + ": " + ec.message()));
  return Error();
}

}  // namespace platform::http::internal
