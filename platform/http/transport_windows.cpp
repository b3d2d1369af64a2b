// Plain TCP on Windows: writes through the completion port as gathered sends of a turn's
// worth at most, and large file bodies by TransmitFile, with the header passed as its head
// buffer so that both leave in one operation.
#include <winsock2.h>
#include <mswsock.h>
#include <io.h>

#include <algorithm>
#include <vector>

#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/internal/transport.hpp"
#include "platform/os/error.hpp"

namespace platform::http::internal {

using boost::asio::ip::tcp;

namespace {

// One TransmitFile call on the task: suspends until the completion port reports it.
size_t transmit(tcp::socket& sock, HANDLE file, int64_t offset, DWORD n, std::string_view head, error_code& ec) {
  return onTask([&](asio::yield_context& y) {
    auto token = y[ec];
    return asio::async_initiate<asio::yield_context, void(error_code, size_t)>(
        [&](auto handler) {
          asio::windows::overlapped_ptr op(sock.get_executor(), std::move(handler));
          OVERLAPPED* ov = op.get();
          ov->Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
          ov->OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
          TRANSMIT_FILE_BUFFERS tb{};
          tb.Head = const_cast<char*>(head.data());
          tb.HeadLength = static_cast<DWORD>(head.size());
          BOOL ok = ::TransmitFile(sock.native_handle(), file, n, 0, ov, head.empty() ? nullptr : &tb, 0);
          DWORD last = ::WSAGetLastError();
          if (!ok && last != ERROR_IO_PENDING && last != WSA_IO_PENDING) {
            op.complete(error_code(static_cast<int>(last), asio::error::get_system_category()), 0);
          } else {
            op.release();
          }
        },
        token);
  });
}

void pollReady(SOCKET s, tcp::socket::wait_type what, error_code& ec) {
  WSAPOLLFD p{s, static_cast<SHORT>(what == tcp::socket::wait_read ? POLLRDNORM : POLLWRNORM), 0};
  // Ready, or hung up or failed, which the next call on the socket then reports.
  if (::WSAPoll(&p, 1, -1) == SOCKET_ERROR) ec = error_code(::WSAGetLastError(), asio::error::get_system_category());
}

// The socket is non-blocking: a thread of the handler's, which has no task to suspend,
// waits for room between sends.
void writeBlocking(tcp::socket& sock, std::vector<asio::const_buffer>& part, error_code& ec) {
  size_t first = 0;
  while (first < part.size()) {
    size_t n = sock.write_some(std::span(part).subspan(first), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      pollReady(sock.native_handle(), tcp::socket::wait_write, ec);
      if (ec) return;
      continue;
    }
    if (ec) return;
    while (first < part.size() && n >= part[first].size()) n -= part[first++].size();
    if (first < part.size()) part[first] += n;
  }
}

}  // namespace

void Transport::blockUntilReady(tcp::socket::wait_type what, error_code& ec) {
  pollReady(sock_.native_handle(), what, ec);
}

// A turn's worth a send at most: a send completes only once all of it is taken, and each is
// one wait under the stall limit, so that a client reading slowly but steadily finishes each
// well within it (as a file's TransmitFile calls do).
void Transport::writePlain(std::span<const asio::const_buffer> bufs, error_code& ec) {
  std::vector<asio::const_buffer> part;
  size_t i = 0, off = 0;  // the next byte to send: bufs[i], off bytes in
  while (i < bufs.size()) {
    part.clear();
    for (size_t total = 0; i < bufs.size() && total < kTurnBytes;) {
      const size_t take = std::min(bufs[i].size() - off, kTurnBytes - total);
      part.emplace_back(static_cast<const char*>(bufs[i].data()) + off, take);
      total += take;
      off += take;
      if (off == bufs[i].size()) {
        i++;
        off = 0;
      }
    }
    WriteWait stalled(*clock_);
    if (onOwnTask()) {
      onTask([&](asio::yield_context& y) { asio::async_write(sock_, part, y[ec]); });
    } else {
      writeBlocking(sock_, part, ec);
    }
    if (ec) return;
  }
}

Error Transport::sendFilePlain(std::string_view first, int fd, int64_t offset, int64_t len) {
  // TransmitFile completes on the loop's completion port, for a task to resume; a thread
  // of the handler's that has none sends the file as TLS does, from reads.
  if (!onOwnTask()) return sendFileFromReads(first, fd, offset, len);
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  std::string_view head = first;
  int64_t left = len;
  while (left > 0 || !head.empty()) {
    // A turn's worth a call: each call is one wait under the stall limit, so a client that
    // reads slowly but steadily finishes a call well within it.
    DWORD n = static_cast<DWORD>(std::min<int64_t>(left, kTurnBytes));
    error_code ec;
    size_t sent;
    {
      WriteWait stalled(*clock_);
      sent = transmit(sock_, file, offset, n, head, ec);
    }
    if (ec) return Error("write tcp " + peer_ + ": " + os::SystemErrorText(static_cast<unsigned long>(ec.value())));
    if (sent < head.size()) return Error("write tcp " + peer_ + ": short write");
    sent -= head.size();
    head = {};
    if (n > 0 && sent == 0) return Error("unexpected EOF");
    offset += static_cast<int64_t>(sent);
    left -= static_cast<int64_t>(sent);
  }
  return Error();
}

}  // namespace platform::http::internal
