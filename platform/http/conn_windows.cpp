// Connections on Windows: plain TCP writes go through the completion port as one gathered
// send; there is no SIGPIPE to keep away from the io threads.
#include <vector>

#include <boost/asio/write.hpp>

#include "platform/http/internal/conn.hpp"

namespace platform::http::internal {

void prepareIoThread() {}

void ConnState::writePlain(std::span<const asio::const_buffer> bufs, error_code& ec) {
  std::vector<asio::const_buffer> v(bufs.begin(), bufs.end());
  onTask([&](asio::yield_context& y) { asio::async_write(sock, v, y[ec]); });
}

}  // namespace platform::http::internal
