// A server that finishes what it has begun when it is told to stop:
//
//   graceful-stop [addr] [grace seconds]
//
// "/download" answers 20 MiB, "/ws" echoes WebSocket messages. SIGINT (Ctrl-C) or SIGTERM
// stops it with Shutdown: no new connections are taken, answers under way go out whole,
// WebSocket clients are sent a close frame with status 1001 (going away), and whatever is
// still open once the grace (10 s unless given) has passed is cut. It exits 0 after such a
// stop.
//
// Once listening it prints "serving on http://ADDR/" on standard output.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "examples/common/serving.hpp"
#include "mirel/mirel.hpp"
#include "mirel/websocket.hpp"
#include "scrollan/logging/logging.hpp"

namespace http = platform::http;
namespace logging = scrollan::logging;

int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : ":8080";
  const std::chrono::seconds grace(argc > 2 ? std::stoi(argv[2]) : 10);

  // Blocked before any thread starts, so that every thread inherits the mask and the two
  // signals wait for the one thread that takes them with sigwait. There Shutdown may be
  // called like anywhere else; a signal handler itself could not.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto m = mirel::NewMirel();
  m->Handle("/download", [](const std::shared_ptr<mirel::HttpContext>& ctx) {
    constexpr size_t kSize = 20 << 20;
    const std::string piece(64 << 10, 'q');
    ctx->w->Header().Set("Content-Type", "application/octet-stream");
    ctx->w->Header().Set("Content-Length", std::to_string(kSize));
    for (size_t sent = 0; sent < kSize; sent += piece.size())
      if (ctx->w->Write(piece).second) return;  // the client went away
  });
  mirel::HandleWebsocket(*m, "/ws", [](const std::shared_ptr<mirel::HttpContext>& c) {
    c->WS->Conn->SendText(c->WS->Read());
  });
  examples::AnnounceWhenListening(*m);

  std::atomic<bool> over{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (over) return;  // woken by main: serving had ended by itself
    logging::Info("stopping on signal ", sig, ", grace ", grace.count(), " s");
    if (kettrin::Error err = m->Shutdown(grace)) {
      logging::Error("shutdown: ", err);
    } else {
      logging::Info("shutdown: every connection ended in time");
    }
  });

  kettrin::Error err = m->HttpStart(addr);
  if (!over.exchange(true)) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return err.Text() == http::kErrServerClosed ? 0 : 1;
}
