// A serving run: its event loops, the acceptor that feeds them, the balancer between them,
// and the limits every connection of the run is held to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/http.hpp"
#include "platform/http/internal/balance.hpp"
#include "platform/http/internal/spares.hpp"
#include "platform/http/internal/task.hpp"

namespace platform::http::internal {

namespace asio = boost::asio;
using boost::system::error_code;

struct ConnState;

// One event loop and its connections. One thread runs it at a time (spares.hpp): the one it
// started on, or a spare that took it over from a thread blocked in a step.
struct IoThread {
  std::mutex connsMutex;
  std::unordered_set<ConnState*> conns;
  std::atomic<bool> stopped{false};  // its loop has ended: nothing posted to it runs
  asio::io_context ioc{1};
  // Closes this thread's connections whose time is up: one timer per thread, walking the
  // connections now and then, instead of a timer per connection.
  std::unique_ptr<asio::steady_timer> sweeper;
  LoopSteps steps;
  // Its thread is stuck in a step and no spare could take the loop: new connections go
  // elsewhere.
  std::atomic<bool> stuck{false};
  // How many of its keep-alive connections are to close after their next answer, so that
  // their clients come back on a quieter thread (balance.hpp).
  std::atomic<int> movesAsked{0};
  // Answers served on it, which judge the moves.
  std::atomic<uint64_t> answers{0};
};

struct ServeRun : std::enable_shared_from_this<ServeRun> {
  std::vector<std::shared_ptr<IoThread>> ios;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<asio::ssl::context> ssl;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause;  // the accept loop's pause after a shortage
  std::string addr;
  std::atomic<bool> closing{false};
  // Where accepted connections go (balance.hpp), all on ios[0]: in turn while the threads'
  // busyness cannot be read, else by it.
  unsigned nextInTurn = 0;
  bool balancing = false;
  std::vector<ThreadLoad> loads;
  std::vector<int64_t> lastCpu, lastWait;
  std::vector<uint64_t> lastRunner;  // which thread ran each loop at the last measure
  int64_t lastMeasure = 0;
  double perConn = 0;
  std::optional<MoveJudge> judge;
  uint64_t lastAnswers = 0;
  std::optional<asio::steady_timer> balancer;

  // Limits, in nanoseconds (0: off), and how often they are checked.
  int64_t readHeaderNs = 0, tlsHandshakeNs = 0, readNs = 0, writeNs = 0, idleNs = 0, writeStallNs = 0,
          bodyStallNs = 0;
  std::chrono::nanoseconds sweepEvery{std::chrono::seconds(1)};
  // What read buffers hold beyond kReadBufFree, all connections together.
  std::atomic<int64_t> bigReadBufs{0};
  // The threads that run the loops, spares included.
  std::shared_ptr<LoopThreads> threads;
  // The cap on open connections: accepting pauses at it and resumes when one closes.
  int maxConns = 0;
  std::atomic<int> openConns{0};
  std::mutex acceptMutex;
  bool acceptPaused = false;
  void connClosed();

  // A graceful shutdown under way (Server::Shutdown): nothing more is accepted, connections
  // close after their answer and, when they wait for a request, at once. started: the io
  // threads and the acceptor are up, so that the drain can be handed to them.
  std::atomic<bool> draining{false};
  std::mutex drainMutex;
  bool started = false;
  void startDrain();
  void postDrain();
  // Until every connection has ended, serving was stopped or the deadline passed; how many
  // connections were left (those that a stop meanwhile cut, Close's say).
  int waitDrained(std::chrono::steady_clock::time_point deadline);

  std::mutex stopMutex;
  std::condition_variable stopCv;
  bool stopAsked = false;
  Error stopError;

  int openAtStop = 0;  // connections open when serving was told to stop
  void requestStop(Error e) {
    std::lock_guard l(stopMutex);
    if (!stopAsked) {
      stopAsked = true;
      stopError = std::move(e);
      openAtStop = openConns.load();
    }
    stopCv.notify_all();
  }
};

// The acceptor (acceptor.cpp): accepts the next connection, on ios[0].
void acceptNext(const std::shared_ptr<ServeRun>& run);
// The balancer (balancer.cpp), on ios[0]: the loop the next connection goes to, and the
// measure of the loops' busyness that runs every kBalanceEveryNs.
size_t nextThread(ServeRun& run);
void balance(const std::shared_ptr<ServeRun>& run);
// The io threads (io_threads.cpp): each loop's sweep of connections whose time is up, and
// the close of those waiting for a request during a graceful shutdown.
void sweep(const std::shared_ptr<ServeRun>& run, const std::shared_ptr<IoThread>& io);
void drainIdle(const std::shared_ptr<IoThread>& io, bool first);

// Made by each io thread before it runs its io_context (one file per system).
void prepareIoThread();
// Socket options of an accepted connection that only some systems have (one file per system).
void tuneAccepted(asio::ip::tcp::socket& sock);
// What a failed accept says (one file per system). After a client that left before it was
// taken the server accepts on at once; after a shortage of descriptors or memory, it closes
// the connections idle longest and accepts on after a pause. A listener closed under the
// server ends serving as "use of closed network connection"; anything else ends serving
// with the system's text.
enum class AcceptFailure { kClientLeft, kShortage, kClosed, kOther };
AcceptFailure classifyAcceptError(const error_code& ec);
// Frees what the calling io thread kept for its connections, as it ends.
void finishIoThread();

}  // namespace platform::http::internal
