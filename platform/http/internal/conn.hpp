// A connection of the HTTP/1.1 server: its life, from the accept to the close.
//
// Its parts have headers of their own: the bytes on the wire (transport.hpp), the read
// buffer and its budget (read_buffer.hpp), the deadlines (conn_clock.hpp), and the writes of
// a connection a handler took over (hijack.hpp). One request's exchange, from its head to
// its skipped body, is exchange.cpp's; what that exchange may ask of the connection is
// RequestConn (request.hpp).
//
// An idle keep-alive connection holds no task and no read buffer: it waits in a plain
// async_read_some into a few bytes of its own; the rest of a request head is read without a
// task too, and a task (with a stack from the thread's cache) starts only once the head is
// complete (over TLS, once the first bytes have come: they go to the TLS layer). The task
// serves every request already buffered (pipelining), and one that comes while the thread
// is busy (nextOnTask), then goes back to the stack-free wait. Beast's parser is fed on the task, so whatever it throws is caught
// there, never inside io_context::run().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>

#include "platform/http/http.hpp"
#include "platform/http/internal/conn_clock.hpp"
#include "platform/http/internal/hijack.hpp"
#include "platform/http/internal/read_buffer.hpp"
#include "platform/http/internal/transport.hpp"
#include "platform/http/internal/run.hpp"
#include "platform/http/internal/task.hpp"
#include "platform/http/internal/tls_conn.hpp"
#include "platform/os/cpus.hpp"

namespace platform::http::internal {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kHeaderFieldsReserve = 8;  // covers the common request and response
// Fields of one request, trailers included. Each field costs several times its bytes once
// parsed, so a megabyte of tiny ones would cost megabytes; real clients send a few dozen.
constexpr size_t kMaxHeaderFields = 1024;
constexpr size_t kWriteBuffer = size_t{16} << 10;  // body bytes held back to send with the header
constexpr int64_t kMaxDrain = int64_t{256} << 10;  // unread body skipped to keep a connection

// How many bytes of the stream the client has taken, where the system counts them (one file
// per system); 0 where it does not, or on failure.
uint64_t bytesTaken(std::intptr_t handle);

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(std::shared_ptr<ServeRun> r, std::shared_ptr<IoThread> t, tcp::socket s)
      : run(std::move(r)), io(std::move(t)), transport(std::move(s), *this, clock), readBuf(run->bigReadBufs),
        clock(*run) {}
  ~ConnState() {
    {
      os::MutexLock l(io->connsMutex);
      io->conns.erase(this);
    }
    readBuf.refund();
    run->connClosed();
  }

  std::shared_ptr<ServeRun> run;
  std::shared_ptr<IoThread> io;
  Transport transport;
  tcp::socket& sock() { return transport.socket(); }

  ReadBuffer readBuf;
  // What an idle connection reads its next request's first bytes into (startIdle).
  static constexpr size_t kIdleBytes = 512;
  char idleBytes[kIdleBytes];

  ConnClock clock;
  void markIdle() { clock.markIdle(monoNow()); }
  int64_t idleAt() const { return clock.idleAt(); }
  // The clock's verdict (ConnClock::checkTime), with what the client has taken asked of the
  // system only while a wait for room is under way.
  using TimeUp = ConnClock::TimeUp;
  TimeUp checkTime(int64_t now) {
    const uint64_t taken = clock.waitingForRoom() ? bytesTaken(static_cast<std::intptr_t>(sock().native_handle())) : 0;
    return clock.checkTime(now, taken);
  }
  // Ends the connection whose time is up: whatever waits on it fails, and it closes. With
  // reset, the close is a reset that drops what the system still holds for the client: an
  // orderly close of a connection whose client takes nothing would keep its queued bytes
  // (up to a megabyte) until the system gives up on it, minutes later.
  void expire(bool reset = false);
  // After an error answer with the client possibly still sending: stop sending, then read
  // and drop what comes for a short while, so that the client reads the answer instead of
  // a reset.
  void linger();

  bool hijacked = false;
  // Its task is in a step on a thread that has lost the loop to a spare (spares.hpp): until
  // the task comes back, the loop's thread leaves its fields alone.
  std::atomic<bool> away{false};
  bool isAway() const { return away.load(std::memory_order_relaxed); }
  // Lets the client see the end of a connection whose task is away: the task closes it
  // once it comes back.
  void shutdownAway();

  // In a wait for a request of which nothing has been read (fresh: the connection's first),
  // which a graceful shutdown ends; owning thread only.
  bool idleWait = false, idleFresh = false;
  // How many answers from now nextOnTask looks again, and how many it skipped last time.
  static constexpr uint8_t kNextLookSkipsMax = 32;
  uint8_t nextLookSkips = 0, nextLookBackoff = 0;
  void noticeShutdown() { writes.noticeShutdown(); }

  // Writes of a taken-over connection, run one at a time on the socket's thread, and the
  // closed mark that its readers and writers see.
  WriteQueue writes;

  // ---- set-up and the stack-free wait
  void start();
  // The wait for a request, without a task. A new connection's wait for its first request
  // is timed as the reading of that request's head; later waits by the idle limit.
  void startIdle(bool fresh = false);
  void readIdle();                  // startIdle's wait
  void gatherHead(size_t scanned);  // reads on without a task until the head is complete
  void readMoreHead();              // the read of gatherHead, for a head known to be incomplete
  void spawnTask();
  void serve(asio::yield_context& y);
  void serveAll();  // serve's requests, one after another, until the connection waits or ends
  bool nextOnTask();  // looks for the next request on the task still running; see conn.cpp
  enum class Outcome { kNext, kClose, kHijacked };
  Outcome serveOne();  // the exchange of one request (exchange.cpp)
  void panic(std::string_view what);

  // ---- TLS: a step at a time, waiting stack-free between steps
  void tlsStart();
  bool refusePlainHttp();  // answers, and closes, a plain HTTP request to the TLS port
  void tlsAsync(std::function<TlsConn::Step()> step, std::function<void(error_code, size_t)> done) {
    transport.tlsAsync(std::move(step), std::move(done), shared_from_this());
  }

  // ---- reads: on the connection's own task, or from a thread of the handler's (the read
  // then runs on the socket's thread); writes go through the transport
  size_t readSome(char* p, size_t n, error_code& ec) {
    if (!transport.onOwnTask()) return transport.readSomeAny(p, n, ec, shared_from_this());
    return transport.readSome(p, n, ec);
  }
  // Reads more into readBuf (growing it up to the header limit); fails with no_buffer_space
  // when it would grow past what the server's budget has left.
  bool fill(error_code& ec);
  // fill, for more of a request's body: the wait is under the body stall limit, and among
  // those that give way when descriptors run out (the longest first, so that a client that
  // sends on keeps its place while one that stopped does not).
  bool fillBody(error_code& ec);

  // ---- the close: on the socket's thread, or from any thread (a taken-over connection's)
  void closeSocket();
  void closeAny();
  void failQueued(const Error& err) { writes.failAll(err); }

  bool onOwnTask() const { return transport.onOwnTask(); }
};

// True when the head begun in head holds a whole first line that no request can have, so
// that it is answered without waiting for a head's end (an HTTP/0.9 client sends none).
// from: no line end stands before it.
bool requestLineRefused(std::string_view head, size_t from);
// True when a comma-separated header value holds the token.
bool hasToken(std::string_view v, std::string_view token);
// One write, so that lines from several threads do not mix.
void writeStderr(const std::string& s);

}  // namespace platform::http::internal
