// What a client has taken of a connection's stream, as the kernel counts it. Kept apart from
// the connection code: the kernel's TCP header, which has the count, clashes with the C
// library's, which Asio includes.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace platform::http::internal {

uint64_t bytesTaken(std::intptr_t handle) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(static_cast<int>(handle), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_acked;
}

}  // namespace platform::http::internal
