// A connection's life: TLS handshake, the stack-free idle wait, the task that serves what
// arrived, and the close. Its bytes go through its transport (transport.cpp).
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/fiber.hpp>

#include "kettrin/util/stacktrace.hpp"
#include "platform/http/internal/conn.hpp"
#include "platform/http/internal/stack.hpp"

namespace platform::http::internal {

namespace {

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

void writeStderr(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void ConnState::expire(bool reset) {
  clock.expire();
  error_code ec;
  if (reset) sock().set_option(asio::socket_base::linger(true, 0), ec);
  // Shut down rather than closed: the task or callback waiting on the socket wakes with an
  // error and closes it itself, while the descriptor cannot yet be reused under it.
  sock().shutdown(tcp::socket::shutdown_both, ec);
  sock().cancel(ec);
}

void ConnState::linger() {
  constexpr size_t kLingerBytes = size_t{256} << 10;
  constexpr int64_t kLingerNs = 2'000'000'000;
  error_code ec;
  sock().shutdown(tcp::socket::shutdown_send, ec);
  if (ec || !onOwnTask()) return;
  // Nothing more of the request is parsed: its buffer, which may be a large head's share of
  // the server's budget, goes now rather than after the wait.
  readBuf.release();
  clock.clearDeadlines();
  clock.setReadDeadline(monoNow() + kLingerNs);
  // Raw reads, TLS or not: the bytes are dropped unread.
  char scratch[4096];
  for (size_t total = 0; total < kLingerBytes;) {
    size_t n = sock().read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      onTask([&](asio::yield_context& y) { sock().async_wait(tcp::socket::wait_read, y[ec]); });
      if (ec) break;
      continue;
    }
    if (ec) break;
    total += n;
  }
  clock.setReadDeadline(0);
}

void ConnState::start() {
  bool wakeSweeper;
  {
    os::MutexLock l(io->connsMutex);
    io->conns.insert(this);
    wakeSweeper = std::exchange(io->sweepResting, false);
  }
  if (run->closing) {
    closeSocket();
    return;
  }
  if (wakeSweeper) sweepLater(run, io);
  error_code ec;
  sock().set_option(tcp::no_delay(true), ec);
  tuneAccepted(sock());
  sock().non_blocking(true, ec);
  auto ep = sock().remote_endpoint(ec);
  if (ec) {
    closeSocket();
    return;
  }
  transport.setPeer(formatEndpoint(ep));
  if (run->ssl) {
    clock.handshakeStarts(monoNow);
    // Nothing of TLS exists before the client's first byte: a connection that sends
    // nothing costs a socket and this record.
    markIdle();
    idleWait = idleFresh = true;
    sock().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code waitErr) {
      self->idleWait = false;
      if (waitErr) {
        self->closeSocket();
        return;
      }
      if (self->refusePlainHttp()) return;
      self->tlsStart();
    });
    return;
  }
  startIdle(true);
}

void ConnState::tlsStart() {
  error_code ec;
  const bool made = transport.startTls(run->ssl->native_handle(), ec);
  auto done = [self = shared_from_this()](error_code handshakeErr, size_t) {
    if (handshakeErr) {
      if (handshakeErr != asio::error::eof && handshakeErr != asio::error::operation_aborted && !self->run->closing)
        writeStderr("http: TLS handshake error from " + self->transport.peer() + ": " + handshakeErr.message() + "\n");
      self->closeSocket();
      return;
    }
    self->startIdle(true);
  };
  if (!made) return done(ec, 0);
  tlsAsync([this] { return transport.tls()->Handshake(); }, std::move(done));
}

// A client that speaks plain HTTP to the TLS port is told so in plain HTTP, which it can
// read, where a failed handshake would leave it an empty reply (and the log a line per
// such client). Only the starts of the common requests count; a TLS record begins with its
// type, never a letter.
bool ConnState::refusePlainHttp() {
  char first[5];
  error_code ec;
  size_t n = sock().receive(asio::buffer(first), tcp::socket::message_peek, ec);
  if (ec || n < sizeof first) return false;
  const std::string_view s(first, sizeof first);
  if (s != "GET /" && s != "HEAD " && s != "POST " && s != "PUT /" && s != "OPTIO") return false;
  // What the request sent is read first: closed unread, it would reset the connection
  // under the answer.
  char scratch[4096];
  for (size_t total = 0; total < (size_t{64} << 10);) {
    size_t k = sock().read_some(asio::buffer(scratch), ec);
    if (ec) break;
    total += k;
  }
  static constexpr std::string_view kAnswer =
      "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  sock().send(asio::buffer(kAnswer.data(), kAnswer.size()), 0, ec);
  closeSocket();
  return true;
}

void ConnState::startIdle(bool fresh) {
  clock.idleWaitStarts(monoNow, fresh);
  // An idle connection keeps no read buffer (and the TLS layer has released its record
  // buffers).
  readBuf.release();
  // A graceful shutdown closes a connection between requests unless its next one has come.
  if (run->draining && !fresh && !(transport.tls() && transport.tls()->Pending())) {
    error_code ec;
    if (sock().available(ec) == 0 || ec) {
      closeSocket();
      return;
    }
  }
  idleFresh = fresh;
  if (transport.tls() && transport.tls()->Pending()) {
    spawnTask();
    return;
  }
  readIdle();
}

namespace {

// True when p[from, end) holds the blank line that ends a request head (CRLF or a bare LF);
// from may point anywhere into the line before it.
bool headEnds(const char* p, size_t from, size_t end) {
  for (size_t i = from; i < end;) {
    const void* nl = std::memchr(p + i, '\n', end - i);
    if (nl == nullptr) return false;
    size_t k = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
    if (k < end && (p[k] == '\n' || (p[k] == '\r' && k + 1 < end && p[k + 1] == '\n'))) return true;
    i = k;
  }
  return false;
}

// Past this much, the task reads on (up to the header limit).
constexpr size_t kGatherMax = size_t{64} << 10;

}  // namespace

// A read into the connection's few idle bytes rather than a readiness wait: the reactor tries
// it at once (most often the next request is here already), and when nothing has come it
// leaves the socket armed as it is, where a readiness wait costs a system call to re-arm it
// every time. A request longer than these bytes is read on by its task. Over TLS the bytes
// are the next records' first ones, which the TLS layer reads before the socket's.
void ConnState::readIdle() {
  markIdle();
  idleWait = true;
  sock().async_read_some(asio::buffer(idleBytes, kIdleBytes), [self = shared_from_this()](error_code ec, size_t n) {
    self->idleWait = false;
    if (ec) {
      self->closeSocket();
      return;
    }
    if (TlsConn* tls = self->transport.tls()) {
      tls->Give(self->idleBytes, n);
      self->spawnTask();
      return;
    }
    self->clock.requestStarts(monoNow);
    self->readBuf.ensure();
    std::memcpy(self->readBuf.space(), self->idleBytes, n);
    self->readBuf.produced(n);
    self->gatherHead(0);
  });
}

// A plain connection reads the rest of a request head without a task: a client that sends
// part of a head and stalls (slowly or for good, until the header limit) then holds its read
// buffer but no stack. The task starts once the head is complete, so it parses without
// waiting; a head longer than this gathers is read on by the task.
void ConnState::gatherHead(size_t scanned) {
  const char* p = readBuf.data();
  const size_t end = readBuf.end();
  if (headEnds(p, scanned, end) || readBuf.size() >= kGatherMax ||
      (std::memchr(p + scanned, '\n', end - scanned) && requestLineRefused(readBuf.unread(), 0))) {
    spawnTask();
    return;
  }
  readMoreHead();
}

void ConnState::readMoreHead() {
  readBuf.makeRoom();  // may move the unread bytes to the front; never grows past kReadBufFree here
  // The last few bytes may be the start of the blank line.
  const size_t rescan = readBuf.size() > 3 ? readBuf.end() - 3 : readBuf.begin();
  sock().async_read_some(asio::buffer(readBuf.space(), readBuf.spaceLeft()),
                       [self = shared_from_this(), rescan](error_code ec, size_t n) {
                         if (ec) {
                           self->closeSocket();
                           return;
                         }
                         self->readBuf.produced(n);
                         self->gatherHead(rescan);
                       });
}

void finishIoThread() {
  freeThreadReadBuffers();
  releaseThreadStacks();
  hideThreadStack();
}

void ConnState::spawnTask() {
  auto self = shared_from_this();
  asio::spawn(
      sock().get_executor(), std::allocator_arg, CachedStack(), [self](asio::yield_context y) { self->serve(y); },
      [self](std::exception_ptr e) {
        // Only a fault of the server itself gets here; a handler's is caught on the task.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          self->panic(ex.what());
        } catch (...) {
          self->panic("unknown exception");
        }
        self->closeSocket();
      });
}

void ConnState::serve(asio::yield_context& y) {
  Task task{&y, this};
  setCurrentTask(&task);
  beginStep(this);
  // A fault ends the connection here, on the task, so that its step ends as every other does
  // and a thread that lost its loop meanwhile leaves it.
  try {
    serveAll();
  } catch (const boost::context::detail::forced_unwind&) {
    setCurrentTask(nullptr);
    throw;
  } catch (const std::exception& ex) {
    panic(ex.what());
    closeSocket();
  } catch (...) {
    panic("unknown exception");
    closeSocket();
  }
  leaveStep(&task);
  setCurrentTask(nullptr);
}

void ConnState::serveAll() {
  for (;;) {
    Outcome o = serveOne();
    io->answers.fetch_add(1, std::memory_order_relaxed);
    if (o == Outcome::kHijacked) return;
    if (o == Outcome::kClose || transport.broken() || run->closing || run->draining) {
      closeSocket();
      return;
    }
    if (readBuf.empty()) {
      if (!nextOnTask()) break;
    }
    if (!transport.tls() && readBuf.size() < kGatherMax && !headEnds(readBuf.data(), readBuf.begin(), readBuf.end())) {
      // The next request has begun behind this one, but not all of its head: the rest is
      // read without the task, as after an idle wait.
      clock.requestStarts(monoNow);
      readMoreHead();
      return;
    }
  }
  // Back to the stack-free wait only after what is already queued on this thread has run:
  // a client that got its answer meanwhile has often sent its next request by then, and the
  // first read finds it instead of coming back empty.
  asio::post(sock().get_executor(), [self = shared_from_this()] { self->startIdle(); });
}

// After an answer, with nothing more buffered: lets what is queued on the thread run, then
// looks once for the next request. On a busy thread the client has most often sent it by
// then, and the request is served on this task, which costs a good part less than ending
// the task, a read for the idle wait and a task made anew. Where the look finds nothing
// (a client slower than the thread), it costs a read that fails, and a plain connection's
// idle wait then reads in vain too; so a connection whose look found nothing skips the next
// ones, twice as many each time, up to kNextLookSkipsMax. Over TLS the look is a read of the
// TLS layer, which also hands out what it decrypted already.
bool ConnState::nextOnTask() {
  if (nextLookSkips > 0) {
    nextLookSkips--;
    return false;
  }
  onTask([](asio::yield_context& y) { asio::post(y); });
  if (run->closing || run->draining || !readBuf.held()) return false;
  readBuf.clear();
  error_code ec;
  size_t n = 0;
  if (TlsConn* tls = transport.tls()) {
    const TlsConn::Step st = tls->Read(readBuf.space(), readBuf.spaceLeft());
    // A read that must write first (what the socket had no room for) is left to the
    // task's own reads, which wait for that.
    if (st.want == TlsConn::Want::kWrite) return true;
    ec = st.ec;
    n = st.n;
  } else {
    n = sock().receive(asio::buffer(readBuf.space(), readBuf.spaceLeft()), 0, ec);
  }
  if (ec || n == 0) {
    // The idle wait reads the end, or the error, again and closes.
    nextLookBackoff = std::min<uint8_t>(nextLookBackoff == 0 ? 1 : nextLookBackoff * 2, kNextLookSkipsMax);
    nextLookSkips = nextLookBackoff;
    return false;
  }
  nextLookBackoff = 0;
  readBuf.produced(n);
  return true;
}

void ConnState::panic(std::string_view what) {
  std::string msg = "http: panic serving " + transport.peer() + ": " + std::string(what) + "\n" + kettrin::StackTrace();
  if (msg.back() != '\n') msg += '\n';
  writeStderr(msg);
}

bool ConnState::fill(error_code& ec) {
  if (!readBuf.makeRoom()) {
    ec = asio::error::no_buffer_space;
    return false;
  }
  size_t n = readSome(readBuf.space(), readBuf.spaceLeft(), ec);
  if (ec) return false;
  readBuf.produced(n);
  return true;
}

bool ConnState::fillBody(error_code& ec) {
  // Off the connection's task the sweeper's fields are not this thread's to change.
  if (!onOwnTask()) return fill(ec);
  const int64_t deadline = clock.bodyWaitStarts(monoNow);
  const int64_t since = clock.idleAt();  // set when skipping a body no handler reads
  if (since == 0) markIdle();
  if (!fill(ec)) return false;  // the connection closes
  clock.bodyWaitEnds(deadline);
  clock.setIdleSince(since);
  return true;
}

void ConnState::closeSocket() {
  // Under the write lock: a connection whose task is away may be shut down from the loop's
  // thread meanwhile (shutdownAway).
  writes.close([this] { transport.close(); });
}

void ConnState::shutdownAway() {
  writes.whileOpen([this] {
    error_code ec;
    if (sock().is_open()) sock().shutdown(tcp::socket::shutdown_both, ec);
  });
}

void ConnState::closeAny() {
  writes.close();
  if (io->stopped) {
    failQueued(Error("use of closed network connection"));
    return;
  }
  asio::dispatch(sock().get_executor(), [self = shared_from_this()] { self->closeSocket(); });
}

}  // namespace platform::http::internal
