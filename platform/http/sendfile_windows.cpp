// Large file bodies on plain TCP on Windows: TransmitFile through the completion port, with
// the header passed as its head buffer so that both leave in one operation.
#include <winsock2.h>
#include <mswsock.h>
#include <io.h>

#include <algorithm>

#include <boost/asio/windows/overlapped_ptr.hpp>

#include "platform/http/internal/request.hpp"
#include "platform/os/error.hpp"

namespace platform::http::internal {

namespace {

// One TransmitFile call on the task: suspends until the completion port reports it.
size_t transmit(ConnState& c, HANDLE file, int64_t offset, DWORD n, std::string_view head, error_code& ec) {
  return onTask([&](asio::yield_context& y) {
    auto token = y[ec];
    return asio::async_initiate<asio::yield_context, void(error_code, size_t)>(
        [&](auto handler) {
          asio::windows::overlapped_ptr op(c.sock.get_executor(), std::move(handler));
          OVERLAPPED* ov = op.get();
          ov->Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
          ov->OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
          TRANSMIT_FILE_BUFFERS tb{};
          tb.Head = const_cast<char*>(head.data());
          tb.HeadLength = static_cast<DWORD>(head.size());
          BOOL ok = ::TransmitFile(c.sock.native_handle(), file, n, 0, ov, head.empty() ? nullptr : &tb, 0);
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

}  // namespace

Error ConnResponseWriter::sendFileTcp(const std::string& first, int fd, int64_t offset, int64_t len) {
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
      WriteWait stalled(c_->clock);
      sent = transmit(*c_, file, offset, n, head, ec);
    }
    if (ec) return fail(Error("write tcp " + c_->remote + ": " + os::SystemErrorText(static_cast<unsigned long>(ec.value()))));
    if (sent < head.size()) return fail(Error("write tcp " + c_->remote + ": short write"));
    sent -= head.size();
    head = {};
    if (n > 0 && sent == 0) return fail(Error("unexpected EOF"));
    offset += static_cast<int64_t>(sent);
    left -= static_cast<int64_t>(sent);
  }
  return Error();
}

}  // namespace platform::http::internal
