#include "platform/websocket/websocket.hpp"

#include <exception>

#include "platform/websocket/conn.hpp"
#include "platform/websocket/frame.hpp"

namespace platform::websocket {
namespace {

bool containsFold(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (size_t i = 0; i + word.size() <= s.size(); i++) {
    if (http::EqualFold(s.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every subprotocol the client offered, over all of its header lines.
std::vector<std::string> offeredProtocols(const http::Header& h) {
  std::vector<std::string> out;
  for (const std::string& v : h.Values("Sec-WebSocket-Protocol")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view item = trim(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Why a request is not a handshake we accept: the whole raw answer, or empty when it is one.
std::string refusal(const http::Request& r) {
  const http::Header& h = *r.Header;
  if (r.Method != "GET") return "HTTP/1.1 405 Method Not Allowed\r\n\r\nbad method";
  bool upgrade = false;
  for (const std::string& v : h.Values("Connection")) upgrade = upgrade || containsFold(v, "upgrade");
  if (!http::EqualFold(h.Get("Upgrade"), "websocket") || !upgrade) {
    return "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol";
  }
  if (h.Get("Sec-WebSocket-Key").empty()) return "HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response";
  if (h.Get("Sec-WebSocket-Version") != "13") {
    return "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket Version";
  }
  return std::string();
}

}  // namespace

void Serve(http::ResponseWriter& w, http::Request& r, Config config, const HandshakeFunc& handshake,
           const ConnHandler& handler) {
  // Every answer from here on is written raw and ends the connection, so take it over first.
  auto [hc, herr] = w.Hijack();
  if (herr) {
    http::HttpError(w, herr.Text(), 500);
    return;
  }
  auto refuse = [&hc](std::string_view answer) {
    hc->Write(answer);
    hc->Close();
  };

  if (std::string answer = refusal(r); !answer.empty()) return refuse(answer);
  config.Protocol = offeredProtocols(*r.Header);
  if (handshake) {
    if (Error err = handshake(config, r)) return refuse("HTTP/1.1 403 Forbidden\r\n\r\n");
  }
  // The route never chooses among several subprotocols.
  if (config.Protocol.size() > 1) return refuse("HTTP/1.1 400 Bad Request\r\n\r\n");

  std::string accept =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  accept += acceptKey(r.Header->Get("Sec-WebSocket-Key"));
  accept += "\r\n";
  if (!config.Protocol.empty()) {
    accept += "Sec-WebSocket-Protocol: ";
    accept += config.Protocol.front();
    accept += "\r\n";
  }
  accept += "\r\n";
  if (Error err = hc->Write(accept)) {
    hc->Close();
    return;
  }

  std::shared_ptr<Conn> conn = newServerConn(hc, r, std::move(config));
  struct closer {
    Conn& c;
    http::Conn& raw;
    ~closer() {
      // While unwinding (a fault, or a task being destroyed) nothing may suspend: drop the
      // socket without the closing handshake.
      if (std::uncaught_exceptions() > 0) {
        raw.Close();
      } else {
        c.Close();
      }
    }
  } guard{*conn, *hc};
  if (handler) handler(conn);
}

}  // namespace platform::websocket
