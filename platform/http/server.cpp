// The HTTP/1.1 server: one io_context per io thread, one stackful task per busy connection.
//
// An idle keep-alive connection holds no task: it waits in a plain async_read_some into its
// small read buffer, and a task (with a stack from the thread's cache) starts only when
// bytes arrive. The task serves every request already buffered (pipelining), then goes back
// to the stack-free wait. Beast's parser is fed on the task, so whatever it throws is caught
// there, never inside io_context::run().
#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "kettrin/util/stacktrace.hpp"
#include "platform/http/http.hpp"
#include "platform/http/internal/net.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kReadBufInit = 2048;
constexpr size_t kHeaderFieldsReserve = 8;      // covers the common request and response
constexpr size_t kWriteBuffer = 16 * 1024;       // body bytes held back to send with the header
constexpr int64_t kMaxDrain = 256 * 1024;         // unread body skipped to keep a connection
constexpr size_t kStackSize = 256 * 1024;
constexpr size_t kStackCacheMax = 64;

// ---------------------------------------------------------------------------------------
// Stacks: guarded, and cached per thread, since mapping a fresh one per request costs more
// than the request.

struct StackCache {
  std::vector<boost::context::stack_context> free;
  ~StackCache() {
    boost::context::protected_fixedsize_stack a(kStackSize);
    for (auto& s : free) a.deallocate(s);
  }
};
thread_local StackCache t_stacks;

class CachedStack {
 public:
  boost::context::stack_context allocate() {
    auto& c = t_stacks.free;
    if (!c.empty()) {
      auto s = c.back();
      c.pop_back();
      return s;
    }
    return boost::context::protected_fixedsize_stack(kStackSize).allocate();
  }
  void deallocate(boost::context::stack_context& s) noexcept {
    auto& c = t_stacks.free;
    if (c.size() < kStackCacheMax) {
      c.push_back(s);
      return;
    }
    boost::context::protected_fixedsize_stack(kStackSize).deallocate(s);
  }
};

// ---------------------------------------------------------------------------------------
// The task running on this thread, if any. Every suspension goes through onTask, which
// clears it while the task is away and restores it on return, so code reached from a plain
// callback never mistakes itself for a task.

struct ConnState;
struct Task {
  asio::yield_context* yield;
  ConnState* conn;
};
thread_local Task* t_task = nullptr;

template <class F>
auto onTask(F&& f) {
  Task* me = t_task;
  t_task = nullptr;
  struct Restore {
    Task* me;
    ~Restore() { t_task = me; }
  } restore{me};
  return f(*me->yield);
}

// Waits for one notification: suspends the calling task, or blocks a thread that is not a
// task. Notify may come from any thread.
class Waiter {
 public:
  void Wait() {
    if (t_task) {
      onTask([this](asio::yield_context& y) {
        asio::async_initiate<asio::yield_context, void()>(
            [this](auto handler) {
              std::unique_lock l(m_);
              if (done_) {
                l.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
                return;
              }
              resume_ = std::make_unique<resumeImpl<decltype(handler)>>(std::move(handler));
            },
            y);
      });
      return;
    }
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return done_; });
  }

  void Notify() {
    std::unique_ptr<resumeBase> r;
    {
      std::lock_guard l(m_);
      done_ = true;
      r = std::move(resume_);
      if (!r) cv_.notify_one();
    }
    if (r) r->post();
  }

 private:
  struct resumeBase {
    virtual ~resumeBase() = default;
    virtual void post() = 0;
  };
  template <class H>
  struct resumeImpl : resumeBase {
    explicit resumeImpl(H h) : h_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(h_))) {}
    // Resume on the task's own thread, never on the notifier's.
    void post() override {
      auto ex = asio::get_associated_executor(h_);
      asio::post(ex, std::move(h_));
    }
    H h_;
    asio::executor_work_guard<asio::associated_executor_t<H>> work_;
  };

  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::unique_ptr<resumeBase> resume_;
};

// ---------------------------------------------------------------------------------------

// sendfile has no MSG_NOSIGNAL: on a socket the peer has reset it raises SIGPIPE, whose
// default action ends the process. Blocked on the io threads, the call fails with EPIPE
// instead and only that connection ends; the process's own disposition stays the user's.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* dateNow() {
  thread_local time_t last = 0;
  thread_local char buf[64];
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return buf;
}

// True when a comma-separated header value holds the token.
bool hasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    auto comma = v.find(',');
    auto part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

bool validFieldName(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k)
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  return true;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

void writeStderr(const std::string& s) {
  // One write, so that lines from several threads do not mix.
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

class emptyBody final : public Body {
 public:
  std::pair<size_t, Error> Read(std::span<char>) override { return {0, kettrin::EOF_()}; }
  Error Close() override { return Error(); }
};

class notFoundHandler final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request&) override {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
  }
};

// ---------------------------------------------------------------------------------------
// The request parser: Beast's, with our own callbacks so that fields go straight into the
// request's header and body bytes straight into the reader's buffer.

class reqParser final : public bhttp::basic_parser<true> {
 public:
  explicit reqParser(Request* r) : req_(r) {
    req_->Header->Reserve(kHeaderFieldsReserve);
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);
    eager(false);
  }
  int httpVersion = 11;
  char* dst = nullptr;
  size_t dstLen = 0;
  size_t got = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    req_->Method.assign(method.data(), method.size());
    req_->RequestURI.assign(target.data(), target.size());
    httpVersion = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    req_->Header->Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t take(boost::beast::string_view body) {
    size_t n = std::min(body.size(), dstLen - got);
    std::memcpy(dst + got, body.data(), n);
    got += n;
    return n;
  }
  size_t on_body_impl(boost::beast::string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  Request* req_;
};

// ---------------------------------------------------------------------------------------

struct ConnState;

struct IoThread {
  std::mutex m;
  std::unordered_set<ConnState*> conns;
  std::atomic<bool> stopped{false};
  asio::io_context ioc{1};
  std::thread th;
};

struct ServeRun {
  std::vector<std::shared_ptr<IoThread>> ios;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptor;
  std::string addr;
  std::atomic<bool> closing{false};
  std::atomic<unsigned> next{0};

  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  Error err;

  void requestStop(Error e) {
    std::lock_guard l(m);
    if (!stop) {
      stop = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
};

// One queued write of a taken-over connection; lives on the writer's stack until notified.
struct writeReq {
  std::vector<asio::const_buffer> bufs;
  Waiter done;
  Error err;
  writeReq* next = nullptr;
};

struct reqState;

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(std::shared_ptr<ServeRun> r, std::shared_ptr<IoThread> t, tcp::socket s)
      : run(std::move(r)), io(std::move(t)), sock(std::move(s)) {}
  ~ConnState() {
    std::lock_guard l(io->m);
    io->conns.erase(this);
  }

  std::shared_ptr<ServeRun> run;
  std::shared_ptr<IoThread> io;
  tcp::socket sock;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::string remote;

  std::unique_ptr<char[]> buf;
  size_t cap = 0, beg = 0, end = 0;

  bool broken = false;   // a read or write failed: close after the current request
  bool hijacked = false;

  // Writes of a taken-over connection, run one at a time on the socket's thread.
  std::mutex wm;
  writeReq* wqHead = nullptr;
  writeReq* wqTail = nullptr;
  bool writing = false;
  bool dead = false;

  // ---- set-up and the stack-free wait
  void start();
  void startIdle();
  void spawnTask();
  void serve(asio::yield_context& y);
  enum class outcome { next, close, hijacked };
  outcome serveOne();
  outcome reject(int code, std::string_view text);
  void panic(std::string_view what);

  // ---- I/O on the connection's own task
  size_t readSome(char* p, size_t n, error_code& ec);
  void writeAll(std::span<const asio::const_buffer> bufs, error_code& ec);
  bool fill(error_code& ec);  // reads more into buf (growing it up to the header limit)

  // ---- I/O from anywhere (taken-over connections, bodies read off their task)
  size_t readSomeAny(char* p, size_t n, error_code& ec);
  size_t readSomeTask(char* p, size_t n, error_code& ec);
  Error queueWrite(std::span<const std::string_view> pieces);
  void pump();
  void closeSocket();
  void closeAny();
  void failQueued(const Error& err);

  bool onOwnTask() const { return t_task && t_task->conn == this; }
  void ensureBuf() {
    if (!buf) {
      cap = kReadBufInit;
      buf.reset(new char[cap]);
    }
  }
};

// ---------------------------------------------------------------------------------------

void ConnState::start() {
  {
    std::lock_guard l(io->m);
    io->conns.insert(this);
  }
  if (run->closing) {
    closeSocket();
    return;
  }
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  auto ep = sock.remote_endpoint(ec);
  if (ec) {
    closeSocket();
    return;
  }
  remote = formatEndpoint(ep);
  if (run->ssl) {
    tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock, *run->ssl);
    tls->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) {
        if (ec != asio::error::eof && ec != asio::error::operation_aborted && !self->run->closing)
          writeStderr("http: TLS handshake error from " + self->remote + ": " + ec.message() + "\n");
        self->closeSocket();
        return;
      }
      self->startIdle();
    });
    return;
  }
  startIdle();
}

void ConnState::startIdle() {
  if (cap > 4 * kReadBufInit) buf.reset();  // a large header's buffer is not kept while idle
  ensureBuf();
  beg = end = 0;
  auto cb = [self = shared_from_this()](error_code ec, size_t n) {
    if (ec) {
      self->closeSocket();
      return;
    }
    self->end = n;
    self->spawnTask();
  };
  if (tls) tls->async_read_some(asio::buffer(buf.get(), cap), std::move(cb));
  else sock.async_read_some(asio::buffer(buf.get(), cap), std::move(cb));
}

void ConnState::spawnTask() {
  auto self = shared_from_this();
  asio::spawn(
      sock.get_executor(), std::allocator_arg, CachedStack(), [self](asio::yield_context y) { self->serve(y); },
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
  t_task = &task;
  struct Clear {
    ~Clear() { t_task = nullptr; }
  } clear;
  for (;;) {
    outcome o = serveOne();
    if (o == outcome::hijacked) return;
    if (o == outcome::close || broken || run->closing) {
      closeSocket();
      return;
    }
    if (beg == end) break;
  }
  startIdle();
}

void ConnState::panic(std::string_view what) {
  std::string msg = "http: panic serving " + remote + ": " + std::string(what) + "\n" + kettrin::StackTrace();
  if (msg.back() != '\n') msg += '\n';
  writeStderr(msg);
}

ConnState::outcome ConnState::reject(int code, std::string_view text) {
  std::string resp = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                     std::to_string(code) + " " + std::string(text);
  error_code ec;
  asio::const_buffer b(resp.data(), resp.size());
  writeAll(std::span(&b, 1), ec);
  return outcome::close;
}

size_t ConnState::readSome(char* p, size_t n, error_code& ec) {
  if (!onOwnTask()) return readSomeAny(p, n, ec);
  if (tls) return onTask([&](asio::yield_context& y) { return tls->async_read_some(asio::buffer(p, n), y[ec]); });
  size_t got = sock.read_some(asio::buffer(p, n), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    got = onTask([&](asio::yield_context& y) { return sock.async_read_some(asio::buffer(p, n), y[ec]); });
  return got;
}

// On the connection's own task, for a taken-over connection: the reactor decides whether a
// speculative read is worth a system call (it is not right after a read that drained the
// socket), where readSome always tries one first.
size_t ConnState::readSomeTask(char* p, size_t n, error_code& ec) {
  return onTask([&](asio::yield_context& y) {
    if (tls) return tls->async_read_some(asio::buffer(p, n), y[ec]);
    return sock.async_read_some(asio::buffer(p, n), y[ec]);
  });
}

size_t ConnState::readSomeAny(char* p, size_t n, error_code& ec) {
  Waiter w;
  size_t got = 0;
  auto self = shared_from_this();
  asio::dispatch(sock.get_executor(), [&, self] {
    auto cb = [&](error_code e, size_t k) {
      ec = e;
      got = k;
      w.Notify();
    };
    if (tls) tls->async_read_some(asio::buffer(p, n), cb);
    else sock.async_read_some(asio::buffer(p, n), cb);
  });
  w.Wait();
  return got;
}

void ConnState::writeAll(std::span<const asio::const_buffer> bufs, error_code& ec) {
  if (broken) {
    ec = asio::error::broken_pipe;
    return;
  }
  if (tls) {
    // TLS writes one record per buffer: gather small responses into one.
    size_t total = 0;
    for (auto& b : bufs) total += b.size();
    if (bufs.size() > 1 && total <= 128 * 1024) {
      std::string joined;
      joined.reserve(total);
      for (auto& b : bufs) joined.append(static_cast<const char*>(b.data()), b.size());
      onTask([&](asio::yield_context& y) { return asio::async_write(*tls, asio::buffer(joined), y[ec]); });
    } else {
      onTask([&](asio::yield_context& y) {
        return asio::async_write(*tls, std::vector<asio::const_buffer>(bufs.begin(), bufs.end()), y[ec]);
      });
    }
  } else {
    std::array<iovec, 8> small;
    std::vector<iovec> big;
    if (bufs.size() > small.size()) big.resize(bufs.size());
    iovec* iov = big.empty() ? small.data() : big.data();
    size_t cnt = 0;
    for (auto& b : bufs)
      if (b.size() > 0) iov[cnt++] = {const_cast<void*>(b.data()), b.size()};
    size_t first = 0;
    while (first < cnt) {
      msghdr mh{};
      mh.msg_iov = &iov[first];
      mh.msg_iovlen = std::min<size_t>(cnt - first, IOV_MAX);
      ssize_t n = ::sendmsg(sock.native_handle(), &mh, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          ec = error_code(errno, boost::system::system_category());
          break;
        }
        onTask([&](asio::yield_context& y) { sock.async_wait(tcp::socket::wait_write, y[ec]); });
        if (ec) break;
        continue;
      }
      size_t k = static_cast<size_t>(n);
      while (first < cnt && k >= iov[first].iov_len) k -= iov[first++].iov_len;
      if (first < cnt) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + k;
        iov[first].iov_len -= k;
      }
    }
  }
  if (ec) broken = true;
}

bool ConnState::fill(error_code& ec) {
  ensureBuf();
  if (beg > 0 && beg == end) beg = end = 0;
  if (end == cap) {
    if (beg > 0) {
      std::memmove(buf.get(), buf.get() + beg, end - beg);
      end -= beg;
      beg = 0;
    } else {
      size_t ncap = cap * 2;
      std::unique_ptr<char[]> nb(new char[ncap]);
      std::memcpy(nb.get(), buf.get(), end);
      buf = std::move(nb);
      cap = ncap;
    }
  }
  size_t n = readSome(buf.get() + end, cap - end, ec);
  if (ec) return false;
  end += n;
  return true;
}

// ---------------------------------------------------------------------------------------
// Request state shared by the body reader and the response writer.

struct reqState {
  ConnState* c;
  Request req;
  std::optional<reqParser> parser;
  bool expectContinue = false;  // the client waits for "100 Continue" before the body
  bool headerSent = false;
  Error bodyErr;

  bool bodyDone() const { return parser->is_done(); }

  std::pair<size_t, Error> readBody(std::span<char> dst) {
    if (bodyDone()) return {0, kettrin::EOF_()};
    if (bodyErr) return {0, bodyErr};
    if (dst.empty()) return {0, Error()};
    if (c->hijacked) return {0, Error(std::string(kErrHijacked))};
    if (expectContinue) {
      expectContinue = false;
      if (!headerSent) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::const_buffer b(kContinue, sizeof kContinue - 1);
        error_code ec;
        c->writeAll(std::span(&b, 1), ec);
      }
    }
    auto& p = *parser;
    for (;;) {
      while (c->end > c->beg && !p.is_done()) {
        p.dst = dst.data();
        p.dstLen = dst.size();
        p.got = 0;
        error_code ec;
        size_t n = p.put(asio::buffer(c->buf.get() + c->beg, c->end - c->beg), ec);
        c->beg += n;
        if (p.got > 0) return {p.got, Error()};
        if (ec == bhttp::error::need_more) break;
        if (ec) {
          bodyErr = Error("http: malformed request body: " + ec.message());
          c->broken = true;
          return {0, bodyErr};
        }
        if (n == 0) break;
      }
      if (p.is_done()) return {0, kettrin::EOF_()};
      if (c->end - c->beg >= 64 * 1024 && c->end == c->cap) {
        // A chunk header that does not fit in 64 KiB is not one a client means.
        bodyErr = Error("http: malformed request body: chunk header too long");
        c->broken = true;
        return {0, bodyErr};
      }
      error_code ec;
      if (!c->fill(ec)) {
        bodyErr = Error("unexpected EOF");
        c->broken = true;
        return {0, bodyErr};
      }
    }
  }
};

class connBody final : public Body {
 public:
  explicit connBody(reqState* rs) : rs_(rs) {}
  std::pair<size_t, Error> Read(std::span<char> dst) override {
    if (closed_ || !rs_) return {0, Error("http: invalid Read on closed Body")};
    return rs_->readBody(dst);
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }
  void detach() { rs_ = nullptr; }

 private:
  reqState* rs_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------

class hijackedConn final : public Conn {
 public:
  hijackedConn(std::shared_ptr<ConnState> c, std::string leftover) : c_(std::move(c)), left_(std::move(leftover)) {}
  ~hijackedConn() override { c_->closeAny(); }
  std::pair<size_t, Error> Read(std::span<char> dst) override {
    if (dst.empty()) return {0, Error()};
    if (leftOff_ < left_.size()) {
      size_t n = std::min(dst.size(), left_.size() - leftOff_);
      std::memcpy(dst.data(), left_.data() + leftOff_, n);
      leftOff_ += n;
      if (leftOff_ == left_.size()) std::string().swap(left_), leftOff_ = 0;
      return {n, Error()};
    }
    {
      std::lock_guard l(c_->wm);
      if (c_->dead) return {0, kettrin::EOF_()};
    }
    error_code ec;
    size_t n = c_->onOwnTask() ? c_->readSomeTask(dst.data(), dst.size(), ec)
                               : c_->readSomeAny(dst.data(), dst.size(), ec);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return {0, kettrin::EOF_()};
    if (ec) return {0, Error("read tcp " + c_->remote + ": " + ec.message())};
    return {n, Error()};
  }
  Error Write(std::string_view data) override { return c_->queueWrite(std::span(&data, 1)); }
  Error Write(std::span<const std::string_view> pieces) override { return c_->queueWrite(pieces); }
  Error Close() override {
    c_->closeAny();
    return Error();
  }
  std::string RemoteAddr() const override { return c_->remote; }
  bool IsTLS() const override { return c_->tls != nullptr; }

 private:
  std::shared_ptr<ConnState> c_;
  std::string left_;
  size_t leftOff_ = 0;
};

Error ConnState::queueWrite(std::span<const std::string_view> pieces) {
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total == 0) return Error();
  // On the connection's own task with no other write under way, write straight from the
  // task: no queue, no hop through the event loop, no copy. Others that come meanwhile
  // queue up behind and are started when this write is done.
  if (onOwnTask()) {
    bool direct = false;
    {
      std::lock_guard l(wm);
      if (dead) return Error("write tcp " + remote + ": use of closed network connection");
      if (!writing) writing = direct = true;
    }
    if (direct) {
      std::array<asio::const_buffer, 8> small;
      std::vector<asio::const_buffer> big;
      std::span<const asio::const_buffer> bufs;
      if (pieces.size() <= small.size()) {
        for (size_t i = 0; i < pieces.size(); i++) small[i] = asio::buffer(pieces[i].data(), pieces[i].size());
        bufs = std::span(small.data(), pieces.size());
      } else {
        for (auto p : pieces) big.push_back(asio::buffer(p.data(), p.size()));
        bufs = big;
      }
      error_code ec;
      writeAll(bufs, ec);
      bool queued;
      {
        std::lock_guard l(wm);
        // Queued writers are started even on a closed socket: their writes fail and wake them.
        queued = wqHead != nullptr;
        if (!queued) writing = false;
      }
      if (queued) pump();  // we are on the socket's thread
      if (ec) return Error("write tcp " + remote + ": " + ec.message());
      return Error();
    }
  }
  writeReq r;
  r.bufs.reserve(pieces.size());
  for (auto p : pieces)
    if (!p.empty()) r.bufs.push_back(asio::buffer(p.data(), p.size()));
  bool startPump = false;
  {
    std::lock_guard l(wm);
    if (dead) return Error("write tcp " + remote + ": use of closed network connection");
    if (wqTail) wqTail->next = &r;
    else wqHead = &r;
    wqTail = &r;
    if (!writing) writing = startPump = true;
  }
  if (startPump) {
    if (io->stopped) {
      failQueued(Error("write tcp " + remote + ": use of closed network connection"));
    } else {
      asio::dispatch(sock.get_executor(), [self = shared_from_this()] { self->pump(); });
    }
  }
  r.done.Wait();
  return r.err;
}

// Runs on the socket's thread: writes the queue's head, then the next.
void ConnState::pump() {
  writeReq* r;
  {
    std::lock_guard l(wm);
    r = wqHead;
    if (!r) {
      writing = false;
      return;
    }
  }
  auto cb = [self = shared_from_this(), r](error_code ec, size_t) {
    {
      std::lock_guard l(self->wm);
      self->wqHead = r->next;
      if (!self->wqHead) self->wqTail = nullptr;
    }
    if (ec) r->err = Error("write tcp " + self->remote + ": " + ec.message());
    r->done.Notify();  // r is gone after this
    self->pump();
  };
  if (tls) asio::async_write(*tls, r->bufs, std::move(cb));
  else asio::async_write(sock, r->bufs, std::move(cb));
}

void ConnState::failQueued(const Error& err) {
  writeReq* r;
  {
    std::lock_guard l(wm);
    dead = true;
    r = wqHead;
    wqHead = wqTail = nullptr;
    writing = false;
  }
  while (r) {
    writeReq* next = r->next;
    r->err = err;
    r->done.Notify();
    r = next;
  }
}

void ConnState::closeSocket() {
  {
    std::lock_guard l(wm);
    dead = true;
  }
  error_code ec;
  if (sock.is_open()) {
    ::shutdown(sock.native_handle(), SHUT_RDWR);
    sock.close(ec);
  }
}

void ConnState::closeAny() {
  {
    std::lock_guard l(wm);
    dead = true;
  }
  if (io->stopped) {
    failQueued(Error("use of closed network connection"));
    return;
  }
  asio::dispatch(sock.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
}

// ---------------------------------------------------------------------------------------

class respWriter final : public ResponseWriter {
 public:
  respWriter(reqState* rs) : rs_(rs), c_(rs->c) {
    hdr_.Reserve(kHeaderFieldsReserve);
    isHead_ = rs->req.Method == "HEAD";
  }

  http::Header& Header() override { return hdr_; }

  void WriteHeader(int code) override {
    if (hijacked_ || status_ != 0) return;
    if (code < 100 || code > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
    status_ = code;
    bodyAllowed_ = !((code >= 100 && code < 200) || code == 204 || code == 304);
    std::string cl = hdr_.Get("Content-Length");
    if (!cl.empty()) {
      char* endp = nullptr;
      long long v = std::strtoll(cl.c_str(), &endp, 10);
      if (endp && *endp == 0 && v >= 0 && cl[0] != '-' && cl[0] != '+') declared_ = v;
      else hdr_.Del("Content-Length");
    }
  }

  std::pair<size_t, Error> Write(std::string_view data) override {
    if (hijacked_) return {0, Error(std::string(kErrHijacked))};
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed_) return {0, Error("http: request method or response status code does not allow body")};
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
      return {0, Error("http: wrote more than the declared Content-Length")};
    written_ += static_cast<int64_t>(data.size());
    if (isHead_) return {data.size(), Error()};
    if (written_ == declared_ && pending_.empty() && !headerSent() && rs_->bodyDone()) {
      // The whole declared body in one piece (a cached file): out with the header now,
      // without holding a copy.
      send(false, data);
      if (err_) return {0, err_};
    } else if (pending_.size() + data.size() <= kWriteBuffer) {
      pending_.append(data);
    } else {
      send(false, data);
      if (err_) return {0, err_};
    }
    return {data.size(), Error()};
  }

  Error Flush() override {
    if (hijacked_) return Error(std::string(kErrHijacked));
    if (status_ == 0) WriteHeader(200);
    send(false, {});
    return err_;
  }

  bool HeaderWritten() const override { return status_ != 0; }

  Error SendFile(int fd, int64_t offset, int64_t len) override {
    if (hijacked_) return Error(std::string(kErrHijacked));
    if (status_ == 0) WriteHeader(200);
    if (len <= 0) return Error();
    if (!bodyAllowed_) return Error("http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + len > declared_) return Error("http: wrote more than the declared Content-Length");
    if (isHead_) {
      written_ += len;
      return Error();
    }
    // Small bodies go out with the header in one write.
    if (pending_.size() + static_cast<size_t>(len) <= kWriteBuffer) {
      size_t old = pending_.size();
      pending_.resize(old + static_cast<size_t>(len));
      int64_t got = 0;
      while (got < len) {
        ssize_t n = ::pread(fd, pending_.data() + old + got, static_cast<size_t>(len - got), offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          pending_.resize(old);
          return n < 0 ? kettrin::ErrnoError("read", errno) : Error("unexpected EOF");
        }
        got += n;
      }
      written_ += len;
      return Error();
    }
    written_ += len;
    std::string head = headerSent() ? std::string() : buildHeader(false);
    std::string chunkHead;
    if (chunked_) chunkHead = hexLen(static_cast<size_t>(len)) + "\r\n";
    if (c_->tls) {
      // Encryption needs the bytes in memory: bounded reads.
      std::string first = head + pending_ + chunkHead;
      pending_.clear();
      std::string block;
      block.resize(64 * 1024);
      int64_t done = 0;
      bool firstOut = false;
      while (done < len) {
        size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(block.size())));
        ssize_t n = ::pread(fd, block.data(), want, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? kettrin::ErrnoError("read", errno) : Error("unexpected EOF"));
        std::array<asio::const_buffer, 2> b{asio::buffer(first), asio::buffer(block.data(), static_cast<size_t>(n))};
        error_code ec;
        c_->writeAll(firstOut ? std::span(b).subspan(1) : std::span(b), ec);
        firstOut = true;
        if (ec) return fail(Error("write tcp " + c_->remote + ": " + ec.message()));
        done += n;
      }
      if (chunked_) return writeRaw("\r\n");
      return Error();
    }
    // Plain TCP: the header is held back (MSG_MORE) so that it leaves with the file's first bytes.
    std::string first = head + pending_ + chunkHead;
    pending_.clear();
    int sfd = c_->sock.native_handle();
    size_t off = 0;
    while (off < first.size()) {
      ssize_t n = ::send(sfd, first.data() + off, first.size() - off, MSG_MORE | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (Error e = waitWritable()) return e;
        continue;
      }
      if (n < 0) return fail(kettrin::ErrnoError("write tcp " + c_->remote, errno));
      off += static_cast<size_t>(n);
    }
    off_t pos = static_cast<off_t>(offset);
    int64_t left = len;
    while (left > 0) {
      ssize_t n = ::sendfile(sfd, fd, &pos, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (Error e = waitWritable()) return e;
        continue;
      }
      if (n < 0) return fail(kettrin::ErrnoError("sendfile", errno));
      if (n == 0) return fail(Error("unexpected EOF"));
      left -= n;
    }
    if (chunked_) return writeRaw("\r\n");
    return Error();
  }

  std::pair<std::shared_ptr<Conn>, Error> Hijack() override {
    if (hijacked_) return {nullptr, Error(std::string(kErrHijacked))};
    if (status_ != 0) send(false, {});
    if (err_) return {nullptr, err_};
    hijacked_ = true;
    c_->hijacked = true;
    std::string left;
    if (c_->end > c_->beg) left.assign(c_->buf.get() + c_->beg, c_->end - c_->beg);
    c_->beg = c_->end = 0;
    return {std::make_shared<hijackedConn>(c_->shared_from_this(), std::move(left)), Error()};
  }

  // After the handler: whatever is still to send. Returns false when the connection must
  // not carry another request.
  bool finish() {
    if (hijacked_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!headerSent() || !pending_.empty() || chunked_) send(true, {});
    if (declared_ >= 0 && written_ < declared_ && !isHead_ && bodyAllowed_) closeAfter_ = true;
    return !closeAfter_ && !err_;
  }

  bool hijacked() const { return hijacked_; }

 private:
  bool headerSent() const { return rs_->headerSent; }

  static std::string hexLen(size_t n) {
    char b[24];
    int k = std::snprintf(b, sizeof b, "%zx", n);
    return std::string(b, static_cast<size_t>(k));
  }

  Error fail(Error e) {
    err_ = e;
    closeAfter_ = true;
    c_->broken = true;
    return e;
  }

  Error waitWritable() {
    error_code ec;
    if (c_->onOwnTask()) {
      onTask([&](asio::yield_context& y) { c_->sock.async_wait(tcp::socket::wait_write, y[ec]); });
    } else {
      pollfd p{c_->sock.native_handle(), POLLOUT, 0};
      ::poll(&p, 1, -1);
    }
    if (ec) return fail(Error("write tcp " + c_->remote + ": " + ec.message()));
    return Error();
  }

  Error writeRaw(std::string_view s) {
    asio::const_buffer b(s.data(), s.size());
    error_code ec;
    c_->writeAll(std::span(&b, 1), ec);
    if (ec) return fail(Error("write tcp " + c_->remote + ": " + ec.message()));
    return Error();
  }

  // A response head is built on the task's stack; only an unusually large one spills to
  // the heap.
  class headBuf {
   public:
    headBuf& operator+=(std::string_view s) {
      if (!spilled_ && n_ + s.size() <= sizeof small_) {
        std::memcpy(small_ + n_, s.data(), s.size());
        n_ += s.size();
        return *this;
      }
      if (!spilled_) {
        big_.reserve(2 * (n_ + s.size()));
        big_.assign(small_, n_);
        spilled_ = true;
      }
      big_.append(s);
      return *this;
    }
    headBuf& operator+=(char c) { return *this += std::string_view(&c, 1); }
    std::string_view view() const { return spilled_ ? std::string_view(big_) : std::string_view(small_, n_); }

   private:
    char small_[1024];
    size_t n_ = 0;
    bool spilled_ = false;
    std::string big_;
  };

  std::string buildHeader(bool final) {
    headBuf h;
    buildHeader(final, h);
    return std::string(h.view());
  }

  void buildHeader(bool final, headBuf& h) {
    rs_->headerSent = true;
    const Request& req = rs_->req;
    bool http11 = rs_->parser->httpVersion >= 11;
    int code = status_ ? status_ : 200;
    h += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    h += std::to_string(code);
    h += ' ';
    auto text = StatusText(code);
    if (text.empty()) h += "status code " + std::to_string(code);
    else h += text;
    h += "\r\n";

    if (!rs_->parser->keep_alive()) closeAfter_ = true;
    if (hasToken(hdr_.Get("Connection"), "close")) closeAfter_ = true;
    // The client is waiting to be told to send a body we never asked for: we cannot tell
    // where the next request would start.
    if (rs_->expectContinue && !rs_->bodyDone()) closeAfter_ = true;
    if (!rs_->bodyDone() && req.ContentLength > kMaxDrain) closeAfter_ = true;

    bool addLength = false, addChunked = false;
    if (bodyAllowed_ && declared_ < 0) {
      if (final) {
        addLength = !isHead_ || written_ > 0;
      } else if (http11) {
        chunked_ = addChunked = true;
      } else {
        closeAfter_ = true;  // the body ends where the connection does
      }
    }
    for (const auto& [k, v] : hdr_.Fields()) {
      if (!validFieldName(k)) continue;
      if (!bodyAllowed_ && EqualFold(k, "Transfer-Encoding")) continue;
      if (addChunked && EqualFold(k, "Transfer-Encoding")) continue;
      h += k;
      h += ": ";
      if (std::none_of(v.begin(), v.end(), [](char ch) { return ch == '\r' || ch == '\n'; })) {
        h += v;
      } else {
        for (char ch : v) h += (ch == '\r' || ch == '\n') ? ' ' : ch;  // no header injection
      }
      h += "\r\n";
    }
    if (!hdr_.Has("Date")) {
      h += "Date: ";
      h += dateNow();
      h += "\r\n";
    }
    if (addLength) {
      h += "Content-Length: ";
      h += std::to_string(written_);
      h += "\r\n";
    }
    if (addChunked) h += "Transfer-Encoding: chunked\r\n";
    if (closeAfter_) {
      if (!hasToken(hdr_.Get("Connection"), "close")) h += "Connection: close\r\n";
    } else if (!http11) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
  }

  // Sends the header if not sent yet, the pending body bytes and extra; final ends a
  // chunked body.
  void send(bool final, std::string_view extra) {
    if (err_) return;
    headBuf head;
    std::array<asio::const_buffer, 5> b;
    size_t n = 0;
    if (!headerSent()) {
      buildHeader(final, head);
      b[n++] = asio::buffer(head.view().data(), head.view().size());
    }
    std::string chunkHead;
    size_t bodyLen = isHead_ ? 0 : pending_.size() + extra.size();
    if (!bodyAllowed_ || isHead_) bodyLen = 0;
    if (bodyLen > 0) {
      if (chunked_) {
        chunkHead = hexLen(bodyLen) + "\r\n";
        b[n++] = asio::buffer(chunkHead);
      }
      if (!pending_.empty()) b[n++] = asio::buffer(pending_);
      if (!extra.empty()) b[n++] = asio::buffer(extra.data(), extra.size());
    }
    static constexpr std::string_view kCRLF = "\r\n", kLast = "0\r\n\r\n", kCRLFLast = "\r\n0\r\n\r\n";
    if (chunked_) {
      if (bodyLen > 0 && final) b[n++] = asio::buffer(kCRLFLast.data(), kCRLFLast.size());
      else if (bodyLen > 0) b[n++] = asio::buffer(kCRLF.data(), kCRLF.size());
      else if (final) b[n++] = asio::buffer(kLast.data(), kLast.size());
    }
    if (n > 0) {
      error_code ec;
      c_->writeAll(std::span(b.data(), n), ec);
      if (ec) fail(Error("write tcp " + c_->remote + ": " + ec.message()));
    }
    pending_.clear();
  }

  reqState* rs_;
  ConnState* c_;
  http::Header hdr_;
  int status_ = 0;
  bool bodyAllowed_ = true;
  bool isHead_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  Error err_;
};

// ---------------------------------------------------------------------------------------

ConnState::outcome ConnState::serveOne() {
  reqState rs;
  rs.c = this;
  rs.req.TLS = tls != nullptr;
  rs.parser.emplace(&rs.req);
  auto& p = *rs.parser;

  // The request head.
  for (;;) {
    if (end > beg) {
      error_code ec;
      size_t n = 0;
      try {
        n = p.put(asio::buffer(buf.get() + beg, end - beg), ec);
      } catch (const std::length_error&) {
        return reject(431, "Request Header Fields Too Large");
      }
      beg += n;
      if (p.is_header_done()) break;
      if (ec == bhttp::error::header_limit) return reject(431, "Request Header Fields Too Large");
      if (ec && ec != bhttp::error::need_more) return reject(400, "Bad Request");
    }
    if (end - beg > kMaxHeaderBytes) return reject(431, "Request Header Fields Too Large");
    error_code ec;
    if (!fill(ec)) return outcome::close;
  }

  Request& req = rs.req;
  if (p.httpVersion / 10 != 1) return reject(505, "HTTP Version Not Supported");
  req.Proto = p.httpVersion == 10 ? "HTTP/1.0" : "HTTP/1.1";
  size_t hosts = req.Header->Count("Host");
  if (hosts > 1) return reject(400, "Bad Request: too many Host headers");
  if (hosts == 0 && p.httpVersion >= 11) return reject(400, "Bad Request: missing required Host header");
  auto [url, uerr] = ParseRequestURI(req.RequestURI);
  if (uerr) return reject(400, "Bad Request");
  req.Url = std::move(url);
  if (hosts == 0) req.Host = req.Url.Host;
  else req.Host = req.Header->Get("Host");
  req.RemoteAddr = remote;
  if (p.chunked()) req.ContentLength = -1;
  else if (auto cl = p.content_length()) req.ContentLength = static_cast<int64_t>(*cl);
  else req.ContentLength = 0;

  std::shared_ptr<connBody> body;
  if (p.is_done()) {
    static const std::shared_ptr<Body> kEmpty = std::make_shared<emptyBody>();
    req.Body = kEmpty;
  } else {
    body = std::make_shared<connBody>(&rs);
    req.Body = body;
    if (p.httpVersion >= 11 && hasToken(req.Header->Get("Expect"), "100-continue")) rs.expectContinue = true;
  }

  respWriter w(&rs);
  bool faulted = false;
  try {
    run->handler->ServeHTTP(w, req);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    panic(e.what());
    faulted = true;
  } catch (...) {
    panic("unknown exception");
    faulted = true;
  }
  if (body) {
    body->Close();
    body->detach();
  }
  if (req.Body && req.Body != body) req.Body->Close();  // a wrapper the handler installed
  if (faulted) return outcome::close;
  if (w.hijacked()) return outcome::hijacked;
  bool keep = w.finish();
  if (!keep || broken) return outcome::close;

  // Skip what the handler left of the body, within reason, to reach the next request.
  if (!rs.bodyDone()) {
    char scratch[8192];
    int64_t skipped = 0;
    rs.expectContinue = false;
    while (!rs.bodyDone()) {
      auto [n, err] = rs.readBody(std::span(scratch, sizeof scratch));
      if (err && err != kettrin::EOF_()) return outcome::close;
      skipped += static_cast<int64_t>(n);
      if (skipped > kMaxDrain) return outcome::close;
    }
  }
  return outcome::next;
}

// ---------------------------------------------------------------------------------------

void acceptNext(const std::shared_ptr<ServeRun>& run) {
  auto target = run->ios[run->next++ % run->ios.size()];
  run->acceptor->async_accept(target->ioc, [run, target](error_code ec, tcp::socket s) {
    if (run->closing) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      int v = ec.value();
      if (ec.category() == boost::system::system_category() &&
          (v == ECONNABORTED || v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == EPROTO ||
           v == EPERM || v == EINTR)) {
        // Out of descriptors or a client that left: wait a little and go on accepting.
        auto timer = std::make_shared<asio::steady_timer>(run->acceptor->get_executor(), std::chrono::milliseconds(10));
        timer->async_wait([run, timer](error_code) {
          if (!run->closing) acceptNext(run);
        });
        return;
      }
      std::string why = (v == EINVAL || v == EBADF) ? "use of closed network connection" : ec.message();
      run->requestStop(Error("accept tcp " + run->addr + ": " + why));
      return;
    }
    asio::post(target->ioc, [run, target, s = std::move(s)]() mutable {
      std::make_shared<ConnState>(run, target, std::move(s))->start();
    });
    acceptNext(run);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------

struct Server::Impl {
  std::mutex m;
  bool closed = false;
  std::vector<std::shared_ptr<ServeRun>> runs;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::string bound;
};

Server::Server() : impl_(std::make_shared<Impl>()) {}

Server::~Server() { Close(); }

Error Server::ListenAndServe() {
  {
    std::lock_guard l(impl_->m);
    if (impl_->closed) return Error(std::string(kErrServerClosed));
  }
  auto [l, err] = Listen("tcp", Addr.empty() ? ":80" : Addr);
  if (err) return err;
  return Serve(l);
}

Error Server::Serve(std::shared_ptr<Listener> l) {
  if (!l) return Error("http: no listener");
  std::shared_ptr<http::TLSConfig> tlsConf;
  internal::TcpListener* tl = nullptr;
  if (auto t = std::dynamic_pointer_cast<internal::TlsListener>(l)) {
    tlsConf = t->Config();
    tl = dynamic_cast<internal::TcpListener*>(t->Inner().get());
  } else {
    tl = dynamic_cast<internal::TcpListener*>(l.get());
  }
  if (!tl) return Error("http: unsupported listener");

  auto run = std::make_shared<ServeRun>();
  run->addr = l->Addr();
  run->handler = Handler ? Handler : std::make_shared<notFoundHandler>();
  if (tlsConf) {
    auto [ctx, err] = internal::NewServerContext(*tlsConf);
    if (err) return err;
    run->ssl = std::make_unique<asio::ssl::context>(ctx);
  }
  {
    std::lock_guard g(impl_->m);
    if (impl_->closed) {
      l->Close();
      return Error(std::string(kErrServerClosed));
    }
    impl_->runs.push_back(run);
    impl_->listeners.push_back(l);
    impl_->bound = l->Addr();
  }

  unsigned n = IoThreads > 0 ? static_cast<unsigned>(IoThreads) : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; i++) run->ios.push_back(std::make_shared<IoThread>());
  run->acceptor.emplace(run->ios[0]->ioc);
  error_code ec;
  int dfd = ::dup(tl->Fd());
  if (dfd >= 0) run->acceptor->assign(tl->Family() == AF_INET ? tcp::v4() : tcp::v6(), dfd, ec);
  if (dfd < 0 || ec) {
    if (dfd >= 0 && ec) ::close(dfd);
    run->requestStop(Error("accept tcp " + run->addr + ": " + (ec ? ec.message() : std::string(std::strerror(errno)))));
  } else {
    run->acceptor->non_blocking(true, ec);
    asio::post(run->ios[0]->ioc, [run] { acceptNext(run); });
  }

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : run->ios) {
    guards.push_back(asio::make_work_guard(io->ioc));
    io->th = std::thread([io] {
      blockSigpipe();
      io->ioc.run();
      io->stopped = true;
    });
  }

  Error result;
  {
    std::unique_lock g(run->m);
    run->cv.wait(g, [&] { return run->stop; });
    result = run->err;
  }

  // Wind down: no more accepts, every connection closed, then the threads end once their
  // tasks have unwound.
  run->closing = true;
  asio::post(run->ios[0]->ioc, [run] {
    error_code e;
    run->acceptor->close(e);
  });
  for (auto& io : run->ios) {
    asio::post(io->ioc, [io] {
      std::vector<std::shared_ptr<ConnState>> all;
      {
        std::lock_guard g(io->m);
        for (ConnState* c : io->conns) {
          // A connection between its last owner's release and its destructor is skipped.
          try {
            all.push_back(c->shared_from_this());
          } catch (const std::bad_weak_ptr&) {
          }
        }
      }
      for (auto& c : all) c->closeSocket();
    });
  }
  guards.clear();
  for (auto& io : run->ios) io->th.join();
  for (auto& io : run->ios) {
    std::vector<std::shared_ptr<ConnState>> all;
    {
      std::lock_guard g(io->m);
      for (ConnState* c : io->conns) {
        try {
          all.push_back(c->shared_from_this());
        } catch (const std::bad_weak_ptr&) {
        }
      }
    }
    for (auto& c : all) c->failQueued(Error("use of closed network connection"));
  }
  {
    std::lock_guard g(impl_->m);
    std::erase(impl_->runs, run);
    std::erase(impl_->listeners, l);
  }
  return result;
}

Error Server::Close() {
  std::vector<std::shared_ptr<ServeRun>> runs;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard g(impl_->m);
    impl_->closed = true;
    runs = impl_->runs;
    listeners = impl_->listeners;
  }
  // Stop first, so that the accept failure caused by closing the listener is not taken
  // for the reason serving ended.
  for (auto& r : runs) r->requestStop(Error(std::string(kErrServerClosed)));
  for (auto& l : listeners) l->Close();
  return Error();
}

std::string Server::BoundAddr() const {
  std::lock_guard g(impl_->m);
  return impl_->bound;
}

}  // namespace platform::http
