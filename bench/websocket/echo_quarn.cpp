// The echo server under test: one WebSocket route that sends every frame back.
#include <cstdio>
#include <string>

#include "mirel/mirel.hpp"
#include "mirel/websocket.hpp"

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "9001";
  const int threads = argc > 2 ? std::stoi(argv[2]) : 1;
  auto m = mirel::NewMirel();
  m->Server->IoThreads = threads;
  mirel::HandleWebsocket(*m, "/", [](const std::shared_ptr<mirel::HttpContext>& c) {
    c->WS->Conn->SendBinary(c->WS->Read());
  });
  const kettrin::Error err = m->HttpStart("127.0.0.1:" + port);
  std::fprintf(stderr, "echo_quarn: %s\n", err.Text().c_str());
  return 1;
}
