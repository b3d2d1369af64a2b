// A connection's bytes on the wire: its socket, the TLS layer over it once the handshake has
// begun, and the reads and writes, on the connection's own task (which suspends while the
// socket makes it wait) or from any thread. Writes that wait for room are under the stall
// limit of the connection's clock; a task that moves many bytes in one turn lets the
// thread's other connections go first. The plain writes and the file send are the system's
// own (transport_linux.cpp, transport_windows.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/http.hpp"
#include "platform/http/internal/conn_clock.hpp"
#include "platform/http/internal/task.hpp"
#include "platform/http/internal/tls_conn.hpp"

namespace platform::http::internal {

struct ConnState;

class Transport {
 public:
  // owner: whose task counts as the connection's own; clock: where waits for room are
  // marked.
  Transport(asio::ip::tcp::socket s, const ConnState& owner, ConnClock& clock)
      : sock_(std::move(s)), owner_(&owner), clock_(&clock) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  asio::ip::tcp::socket& socket() { return sock_; }
  TlsConn* tls() const { return tls_.get(); }
  // The TLS layer over the socket, for its handshake; false (with ec) when it cannot be made.
  bool startTls(SSL_CTX* ctx, error_code& ec);
  // The client's address, "ip:port" ("[v6]:port"), for messages.
  const std::string& peer() const { return peer_; }
  // What a failed write says: the client and the system's text.
  Error writeError(const error_code& ec) const { return Error("write tcp " + peer_ + ": " + ec.message()); }
  void setPeer(std::string p) { peer_ = std::move(p); }
  // A read or write failed: the connection closes after the current request, and writes
  // fail at once.
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }

  bool onOwnTask() const {
    const Task* t = currentTask();
    return t != nullptr && t->conn == owner_;
  }

  // ---- on the connection's own task, or from another thread while the task waits for it
  // (a handler's worker writing the answer): there a wait for the socket blocks the thread
  size_t readSome(char* p, size_t n, error_code& ec);
  // On the owner's task, for a taken-over connection: the reactor decides whether a
  // speculative read is worth a system call (it is not right after a read that drained the
  // socket), where readSome always tries one first.
  size_t readSomeTask(char* p, size_t n, error_code& ec);
  // From a thread that is not the owner's task: the read runs on the socket's thread, and
  // the caller waits for it. keep: held until the read is done.
  size_t readSomeAny(char* p, size_t n, error_code& ec, const std::shared_ptr<void>& keep);
  // Writes all of bufs, or fails (and marks the transport broken).
  void writeAll(std::span<const asio::const_buffer> bufs, error_code& ec);
  // Sends first, then len bytes of the file from offset: read in blocks for TLS, which needs
  // the bytes in memory; handed to the system otherwise. An error is the one to report.
  Error sendFile(std::string_view first, int fd, int64_t offset, int64_t len);

  // ---- TLS a step at a time, waiting stack-free between steps; done runs on the socket's
  // thread. keep: held until done has run.
  void tlsAsync(std::function<TlsConn::Step()> step, std::function<void(error_code, size_t)> done,
                std::shared_ptr<void> keep);

  // Shuts the socket down and closes it; the TLS layer sees it closed.
  void close();

 private:
  // TLS steps until one is done: the owner's task suspends while a step waits (waitFor).
  template <class Step>
  size_t tlsSteps(Step step, error_code& ec);
  // Plain TCP writes and the file send (one file per system).
  void writePlain(std::span<const asio::const_buffer> bufs, error_code& ec);
  Error sendFilePlain(std::string_view first, int fd, int64_t offset, int64_t len);
  Error sendFileFromReads(std::string_view first, int fd, int64_t offset, int64_t len);
  // Suspends the owner's task, or blocks any other thread, until the socket is ready.
  void waitFor(asio::ip::tcp::socket::wait_type what, error_code& ec);
  // waitFor for a thread with no task to suspend (one file per system).
  void blockUntilReady(asio::ip::tcp::socket::wait_type what, error_code& ec);
  // waitFor writing, under the stall limit.
  void waitWritable(error_code& ec);
  Error waitWritable();

  asio::ip::tcp::socket sock_;
  std::unique_ptr<TlsConn> tls_;
  std::intptr_t tlsFd_ = -1;  // the socket's handle for the TLS layer; -1 once closed
  std::string peer_;
  bool broken_ = false;
  const ConnState* owner_;
  ConnClock* clock_;
};

}  // namespace platform::http::internal
