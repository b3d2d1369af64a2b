// Connections on Windows: plain TCP writes go through the completion port as one gathered
// send; there is no SIGPIPE to keep away from the io threads.
#include <vector>

#include <boost/asio/write.hpp>

#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/stack.hpp"

#include <windows.h>

namespace platform::http::internal {

void prepareIoThread() {}

void tuneAccepted(tcp::socket&) {}

bool currentThreadStack(char*& low, size_t& size) {
  ULONG_PTR lo = 0, hi = 0;
  GetCurrentThreadStackLimits(&lo, &hi);
  low = reinterpret_cast<char*>(lo);
  size = static_cast<size_t>(hi - lo);
  return hi > lo;
}

void ConnState::writePlain(std::span<const asio::const_buffer> bufs, error_code& ec) {
  std::vector<asio::const_buffer> v(bufs.begin(), bufs.end());
  onTask([&](asio::yield_context& y) { asio::async_write(sock, v, y[ec]); });
}

}  // namespace platform::http::internal
