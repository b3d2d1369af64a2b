// A chat room: a static page and a WebSocket route on which every message a client sends
// goes to every open connection, the sender's included.
//
//   chat [-port 8080] [-root DIR]      then open the printed address in two browsers.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "examples/common/serving.hpp"
#include "mirel/mirel.hpp"
#include "mirel/websocket.hpp"

namespace {

// The open connections. A connection joins when its open hook runs and leaves when it ends
// or a send to it fails, whichever comes first.
class Room {
 public:
  void Join(std::shared_ptr<platform::websocket::Conn> c) {
    std::lock_guard lock(mu_);
    conns_.insert(std::move(c));
  }
  void Leave(const std::shared_ptr<platform::websocket::Conn>& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
  void Broadcast(const std::string& msg) {
    std::vector<std::shared_ptr<platform::websocket::Conn>> all;
    {
      // Sends may block on a slow reader: never hold the lock across them.
      std::lock_guard lock(mu_);
      all.assign(conns_.begin(), conns_.end());
    }
    for (const auto& c : all) {
      if (c->SendText(msg)) Leave(c);
    }
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<platform::websocket::Conn>> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string port = "8080";
  std::string root = CHAT_STATIC_DIR;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "-port") {
      port = argv[i + 1];
    } else if (opt == "-root") {
      root = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [-port N] [-root DIR]\n", argv[0]);
      return 2;
    }
  }

  auto room = std::make_shared<Room>();
  auto m = mirel::NewMirel();
  m->HandleStatic("/", root, nullptr);
  mirel::HandleWebsocket(
      *m, "/ws", [room](const std::shared_ptr<mirel::HttpContext>& c) { room->Broadcast(c->WS->Read()); },
      {.MaxPayloadBytes = 64 * 1024,
       .OnOpen = [room](const std::shared_ptr<mirel::HttpContext>& c) { room->Join(c->WS->Conn); },
       .OnError = [room](mirel::Websocket& ws) { room->Leave(ws.Conn); }});

  // Loopback only: this is a demonstration, not a public service.
  examples::AnnounceWhenListening(*m);
  const kettrin::Error err = m->HttpStart("127.0.0.1:" + port);
  std::fprintf(stderr, "chat: %s\n", err.Text().c_str());
  return 1;
}
