/*
 * Turns a network name and an address string into a listening TCP socket, and wraps a listener for
 * TLS. Listen checks the address, fills a sockaddr either for all interfaces or from a name
 * lookup, then opens, binds and listens through the internal socket functions. Its failures come
 * back as an Error starting with "listen" and the network. On success the descriptor passes to a
 * TcpListener, which closes it no later than in its destructor.
 */
#include "platform/http/internal/sockets.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/http/http.hpp"
#include "platform/http/internal/net.hpp"
#include "platform/os/error.hpp"

namespace platform::http {
namespace internal {

TcpListener::~TcpListener() {
  Close();
}

Error TcpListener::Close() {
  // The exchange lets one caller through, so a Close followed by the destructor cannot close a
  // descriptor number that has since been reused.
  if (closed_.exchange(true)) return Error();
  shutdownAndClose(fd_);
  return Error();
}

std::string FormatAddr(const void* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  auto* s = static_cast<const sockaddr*>(sa);
  if (s->sa_family == AF_INET) {
    auto* in = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = static_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in6->sin6_port));
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  // The brackets keep the colons of the address apart from the one before the port, as in
  // [::1]:80.
  return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

}  // namespace internal

namespace {

// The system's error text in the lower-case form callers see ("address already in use").
std::string errnoText(int err) {
  std::string s = os::ErrorText(err);
  // The cast to unsigned char matters: tolower is undefined for negative char values other than
  // EOF.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct HostPort {
  std::string host, port;
};

// Splits "host:port", "[v6]:port" or ":port".
std::pair<HostPort, Error> splitHostPort(std::string_view addr) {
  auto missing = [&] { return Error("address " + std::string(addr) + ": missing port in address"); };
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return {hp, Error("address " + std::string(addr) + ": missing ']' in address")};
    // The port must follow the bracket directly, so "[::1]" alone fails. In "[::1]:80" end is 4:
    // the host is the 3 characters from index 1, and the port starts at index 6.
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return {hp, missing()};
    hp.host = std::string(addr.substr(1, end - 1));
    hp.port = std::string(addr.substr(end + 2));
    return {hp, Error()};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {hp, missing()};
  // An IPv6 address without brackets, such as "::1", is refused here because its last colon could
  // not be told from a port separator.
  if (addr.substr(0, colon).find(':') != std::string_view::npos)
    return {hp, Error("address " + std::string(addr) + ": too many colons in address")};
  hp.host = std::string(addr.substr(0, colon));
  hp.port = std::string(addr.substr(colon + 1));
  return {hp, Error()};
}

}  // namespace

std::pair<std::shared_ptr<Listener>, Error> Listen(std::string_view network, std::string_view addr) {
  std::string net(network);
  if (net != "tcp" && net != "tcp4" && net != "tcp6") return {nullptr, Error("listen " + net + ": unknown network " + net)};
  auto [hp, err] = splitHostPort(addr);
  if (err) return {nullptr, Error("listen " + net + ": " + err.Text())};
  // Stays -1 for a port that is too long or not all digits, so the range check below rejects
  // "http" as well as 70000.
  int port = -1;
  if (hp.port.empty()) {
    // Port 0 asks the system for a free port; boundAddr finds out which one at the end.
    port = 0;
  } else if (hp.port.size() <= 5 && std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // One to five digits reach this call, so the value is at most 99999 and stoi cannot throw.
    port = std::stoi(hp.port);
  }
  if (port < 0 || port > 65535) return {nullptr, Error("listen " + net + ": address " + hp.port + ": invalid port")};

  sockaddr_storage ss{};
  socklen_t sslen = 0;
  bool dualStack = false;
  if (hp.host.empty()) {
    // All interfaces: one IPv6 socket that also takes IPv4, unless IPv4 alone was asked for.
    if (net == "tcp4") {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_ANY);
      sslen = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;
      sslen = sizeof(sockaddr_in6);
      // "tcp6" uses the same wildcard address but stays IPv6 only.
      dualStack = net == "tcp";
    }
  } else {
    addrinfo hints{};
    hints.ai_family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // Looks up the address alone; the port already checked is written into ss below, in one place
    // for both branches.
    int rc = getaddrinfo(hp.host.c_str(), "0", &hints, &res);
    if (rc != 0 || !res) {
      if (res) freeaddrinfo(res);
      return {nullptr, Error("listen " + net + ": lookup " + hp.host + ": no such host")};
    }
    // Prefer IPv4 for a name that has both, as "localhost" usually does.
    addrinfo* pick = res;
    // For "tcp6" the hints admit no IPv4 result, so pick stays at the first entry.
    for (addrinfo* a = res; a; a = a->ai_next)
      if (a->ai_family == AF_INET) { pick = a; break; }
    // The address must be copied out before freeaddrinfo releases the list that holds it.
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    sslen = pick->ai_addrlen;
    freeaddrinfo(res);
  }
  if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
  else reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));

  std::string where = "listen " + net + " " + std::string(addr) + ": ";
  internal::socketHandle fd = -1;
  int e = internal::openSocket(ss.ss_family, &fd);
  // Only the "tcp" wildcard case has dualStack set, so "tcp6" or a named IPv6 host reports the
  // error instead of quietly listening on IPv4.
  if (e == EAFNOSUPPORT && dualStack) {
    // No IPv6 on this host: all interfaces of IPv4.
    ss = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    sslen = sizeof(sockaddr_in);
    dualStack = false;
    e = internal::openSocket(AF_INET, &fd);
  }
  if (e != 0) return {nullptr, Error(where + "socket: " + errnoText(e))};
  const char* stage = "";
  // Until the TcpListener is built, this function owns fd and has to close it on failure. The
  // error is already held in e, so closing cannot change what is reported.
  if ((e = internal::bindAndListen(fd, &ss, static_cast<int>(sslen), dualStack, &stage)) != 0) {
    internal::closeSocketHandle(fd);
    return {nullptr, Error(where + stage + ": " + errnoText(e))};
  }
  sockaddr_storage bound{};
  int blen = sizeof bound;
  internal::boundAddr(fd, &bound, &blen);
  return {std::make_shared<internal::TcpListener>(fd, ss.ss_family, internal::FormatAddr(&bound)), Error()};
}

std::shared_ptr<Listener> NewTLSListener(std::shared_ptr<Listener> inner, std::shared_ptr<TLSConfig> config) {
  return std::make_shared<internal::TlsListener>(std::move(inner), std::move(config));
}

}  // namespace platform::http
