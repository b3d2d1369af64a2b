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
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/http.hpp"
#include "platform/http/internal/balance.hpp"
#include "platform/http/internal/spares.hpp"
#include "platform/http/internal/task.hpp"
#include "platform/os/thread_annotations.hpp"

namespace platform::http::internal {

namespace asio = boost::asio;
using boost::system::error_code;

struct ConnState;
class TcpListener;

// One event loop and its connections. One thread runs it at a time (spares.hpp): the one it
// started on, or a spare that took it over from a thread blocked in a step.
struct IoThread {
  os::Mutex connsMutex;
  std::unordered_set<ConnState*> conns QUARN_GUARDED_BY(connsMutex);
  std::atomic<bool> stopped{false};  // its loop has ended: nothing posted to it runs
  asio::io_context ioc{1};
  // Keeps the loop running while it has nothing to do, until the wind-down lets it end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  // Closes this thread's connections whose time is up: one timer per thread, walking the
  // connections now and then, instead of a timer per connection.
  std::unique_ptr<asio::steady_timer> sweeper;
  // The sweeper is not running: the loop had no connection at its last run.
  bool sweepResting QUARN_GUARDED_BY(connsMutex) = false;
  LoopSteps steps;
  // Its thread is stuck in a step and no spare could take the loop: new connections go
  // elsewhere.
  std::atomic<bool> stuck{false};
  // How many of its keep-alive connections are to close after their next answer, so that
  // their clients come back on a quieter thread (balance.hpp).
  std::atomic<int> movesAsked{0};
  // Answers served on it, which judge the moves.
  std::atomic<uint64_t> answers{0};
  uint64_t answersAtSweep = 0;  // at the sweeper's last run; the sweeper's own
};

// What the balancer (balancer.cpp) keeps between its measures, all on ios[0]. Accepted
// connections go in turn while the threads' busyness cannot be read, else by it.
struct BalancerState {
  bool on = false;  // off with one loop, or for good once a thread's figures were missing
  unsigned nextInTurn = 0;
  std::vector<ThreadLoad> loads;
  std::vector<int64_t> lastCpu, lastWait;
  std::vector<uint64_t> lastRunner;  // which thread ran each loop at the last measure
  int64_t lastMeasureNs = 0;
  double busyPerConn = 0;  // what one connection is expected to add to its thread's busyness
  double servedPerConn = 0;  // busyPerConn of late while answers were served: the most, fading
  int lastOpen = 0;          // connections open at the last measure
  std::unique_ptr<MoveJudge> judge;
  uint64_t lastAnswers = 0;
  std::unique_ptr<asio::steady_timer> timer;
  int quietMeasures = 0;  // measures in a row that found the run idle
  bool resting = false;   // the timer is not running, until wakeBalancer
  int sending = 0;  // its threads past kSendingAbove, as counted in the process's figure
  void setSending(int n) { noteSendingThreads(n, std::exchange(sending, n)); }
  ~BalancerState() { setSending(0); }
};

struct ServeRun : std::enable_shared_from_this<ServeRun> {
  std::vector<std::shared_ptr<IoThread>> ios;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<asio::ssl::context> ssl;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptPause;  // the accept loop's pause after a shortage
  std::string addr;
  std::atomic<bool> closing{false};
  BalancerState balancer;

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
  // The most connections open at once since memory was last given back to the system, and
  // when that was (monoNow() units): the sweepers give it back once a burst has gone.
  std::atomic<int> peakConns{0};
  std::atomic<int64_t> lastRelease{0};
  os::Mutex acceptMutex;
  bool acceptPaused QUARN_GUARDED_BY(acceptMutex) = false;
  void connClosed();

  // A graceful shutdown under way (Server::Shutdown): nothing more is accepted, connections
  // close after their answer and, when they wait for a request, at once. started: the io
  // threads and the acceptor are up, so that the drain can be handed to them.
  std::atomic<bool> draining{false};
  os::Mutex drainMutex;
  bool started QUARN_GUARDED_BY(drainMutex) = false;
  void startDrain();
  void postDrain();
  // The io threads and the acceptor are up: a drain asked for before now is handed to them.
  void markStarted();
  // Until every connection has ended, serving was stopped or the deadline passed; how many
  // connections were left (those that a stop meanwhile cut, Close's say).
  int waitDrained(std::chrono::steady_clock::time_point deadline);

  os::Mutex stopMutex;
  std::condition_variable stopCv;
  bool stopAsked QUARN_GUARDED_BY(stopMutex) = false;
  Error stopError QUARN_GUARDED_BY(stopMutex);

  int openAtStop QUARN_GUARDED_BY(stopMutex) = 0;  // connections open when serving was told to stop
  void requestStop(Error e) QUARN_EXCLUDES(stopMutex) {
    os::MutexLock l(stopMutex);
    if (!stopAsked) {
      stopAsked = true;
      stopError = std::move(e);
      openAtStop = openConns.load();
    }
    stopCv.notify_all();
  }
  // Until serving is told to stop (requestStop); why it was.
  Error waitStopped();
};

// The io threads (io_threads.cpp). startIoThreads makes n loops, each with its sweeper, and
// the threads that run them, with up to spares more for loops whose thread blocks; it
// returns once each thread runs. stopIoThreads, once the run is closing, closes every
// connection and returns once every loop has ended (a thread still blocked in a handler is
// not waited for); what the connections still had queued then fails.
void startIoThreads(const std::shared_ptr<ServeRun>& run, unsigned n, int spares);
void stopIoThreads(ServeRun& run);
// On io's loop: sweeps it after the run's sweep interval, and on at that pace while it has
// connections (once placed on a loop whose sweeper rests, a connection starts it again).
void sweepLater(const std::shared_ptr<ServeRun>& run, const std::shared_ptr<IoThread>& io);
// During a graceful shutdown, on the loop: closes its connections that wait for a request.
void drainIdle(const std::shared_ptr<IoThread>& io, bool first);

// The acceptor (acceptor.cpp), on ios[0]. startAccepting accepts on a duplicate of the
// listener's socket, or ends serving with the reason it cannot; closeAcceptor stops it.
void startAccepting(const std::shared_ptr<ServeRun>& run, const TcpListener& listener);
void closeAcceptor(ServeRun& run);

// The balancer (balancer.cpp), on ios[0]. With more than one loop, startBalancer measures
// the loops' busyness every kBalanceEveryNs and asks busy ones to move connections, until
// stopBalancer, resting while the run is idle (no connection, or no answer while the spare
// monitor rests); wakeBalancer, as a connection is accepted or the monitor wakes, ends such
// a rest. placeNext names the loop the next accepted connection goes to.
void startBalancer(const std::shared_ptr<ServeRun>& run);
void wakeBalancer(const std::shared_ptr<ServeRun>& run);
void stopBalancer(ServeRun& run);
size_t placeNext(ServeRun& run);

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
