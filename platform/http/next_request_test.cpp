// A keep-alive connection whose next request comes while its answer is still being made:
// the task that served the first finds the next in the socket once the answer is out, and
// serves it too; a head that comes in pieces, or a client that ends instead, must be met as
// after an idle wait.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "platform/http/internal/task.hpp"
#include "platform/http/serve_testing.hpp"
#include "platform/http/socket_testing.hpp"
#include "platform/http/tls_testing.hpp"

namespace platform::http {
namespace {

using testing::LoopbackSocket;

// Answers of /hold wait, on their tasks, until the test lets them go.
class Holds {
 public:
  void Hold() {
    auto w = std::make_shared<internal::Waiter>();
    {
      std::lock_guard l(m_);
      held_.push_back(w);
      cv_.notify_all();
    }
    w->Wait();
  }
  // Waits (bounded) for an answer on hold, and lets it go.
  bool ReleaseOne() {
    std::shared_ptr<internal::Waiter> w;
    {
      std::unique_lock l(m_);
      if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return !held_.empty(); })) return false;
      w = held_.front();
      held_.pop_front();
    }
    w->Notify();
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<internal::Waiter>> held_;
};

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// The client's side of one connection, plain or over TLS.
class Client {
 public:
  virtual ~Client() = default;
  virtual bool Ok() const = 0;
  virtual bool SendAll(std::string_view s) = 0;
  virtual std::string RecvAll() = 0;  // to the server's close
  virtual long Recv(char* p, size_t n) = 0;
  virtual void ShutdownWrite() = 0;
  // Reads until what has come holds s (false at the end first).
  bool RecvUntil(const std::string& s, std::string& got) {
    char buf[4096];
    while (got.find(s) == std::string::npos) {
      const long n = Recv(buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
};

class PlainClient : public Client {
 public:
  explicit PlainClient(int port) : s_(port) {}
  bool Ok() const override { return s_.Ok(); }
  bool SendAll(std::string_view s) override { return s_.SendAll(s); }
  std::string RecvAll() override { return s_.RecvAll(); }
  long Recv(char* p, size_t n) override { return s_.Recv(p, n); }
  void ShutdownWrite() override { s_.ShutdownWrite(); }

 private:
  LoopbackSocket s_;
};

class TlsClient : public Client {
 public:
  explicit TlsClient(int port) : c_(port) {}
  bool Ok() const override { return c_.Ok(); }
  bool SendAll(std::string_view s) override { return c_.SendAll(s); }
  std::string RecvAll() override { return c_.RecvAll(); }
  long Recv(char* p, size_t n) override { return c_.Recv(p, n); }
  void ShutdownWrite() override {}

 private:
  testing::TLSClient c_;
};

std::shared_ptr<TLSConfig> selfSigned() {
  const auto pair = testing::SelfSignedPair(testing::KeyKind::ECP256);
  auto [cert, err] = X509KeyPair(pair.cert, pair.key);
  if (err) throw std::runtime_error(err.Text());
  auto config = std::make_shared<TLSConfig>();
  config->Certificates.push_back(cert);
  return config;
}

class NextRequest : public ::testing::TestWithParam<bool> {};

TEST_P(NextRequest, ComesWhileTheAnswerIsMade) {
  const bool tls = GetParam();
  Holds holds;
  testing::LoopbackServer::Over over;
  if (tls) {
    over = [config = selfSigned()](std::shared_ptr<Listener> inner) { return NewTLSListener(std::move(inner), config); };
  }
  testing::LoopbackServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Url.Path == "/hold") holds.Hold();
        w.Write("answer " + r.Url.Path + ";");
      },
      [](Server& s) {
        s.IoThreads = 1;
        // Writing an answer is timed; reading the next head is not, by this limit.
        s.WriteTimeout = std::chrono::milliseconds(200);
      },
      over);
  const int port = srv.Port();
  auto connect = [&]() -> std::unique_ptr<Client> {
    if (tls) return std::make_unique<TlsClient>(port);
    return std::make_unique<PlainClient>(port);
  };

  const std::string kHold = "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> next;  // sent while /hold is held, then after its answer, gapMs apart
    bool endWrites;                 // the client ends its side after them
    std::vector<std::string> answers;
    int gapMs = 50;
  };
  const std::vector<Case> cases = {
      {"whole", {"GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"}, false, {"answer /hold;", "answer /a;"}},
      {"head in pieces",
       {"GET /b HTTP/1.1\r\nHo", "st: t\r\nConnection: close\r\n\r\n"},
       false,
       {"answer /hold;", "answer /b;"}},
      {"two behind", {"GET /c HTTP/1.1\r\nHost: t\r\n\r\nGET /d HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"}, false,
       {"answer /hold;", "answer /c;", "answer /d;"}},
      {"head in pieces, past the write limit",
       {"GET /f HTTP/1.1\r\nHo", "st: t\r\nConnection: close\r\n\r\n"},
       false,
       {"answer /hold;", "answer /f;"},
       700},
      {"client ends", {}, true, {"answer /hold;"}},
      {"part of a head, then the end", {"GET /e HTTP/1.1\r\n"}, true, {"answer /hold;"}},
  };
  for (const Case& c : cases) {
    if (tls && c.endWrites) continue;  // the TLS client here cannot end its side alone
    SCOPED_TRACE(c.name);
    auto client = connect();
    Client& s = *client;
    ASSERT_TRUE(s.Ok());
    ASSERT_TRUE(s.SendAll(kHold));
    // The first piece is in the socket before the answer is out; the rest after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!c.next.empty()) {
      ASSERT_TRUE(s.SendAll(c.next[0]));
    }
    if (c.endWrites && c.next.size() <= 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s.ShutdownWrite();
    }
    ASSERT_TRUE(holds.ReleaseOne());
    for (size_t i = 1; i < c.next.size(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
      ASSERT_TRUE(s.SendAll(c.next[i]));
    }
    const std::string all = s.RecvAll();  // to the server's close
    EXPECT_EQ(count(all, "HTTP/1.1 200 OK"), c.answers.size()) << all;
    size_t at = 0;
    for (const std::string& a : c.answers) {
      at = all.find(a, at);
      EXPECT_NE(at, std::string::npos) << a << " missing or out of order in: " << all;
    }
    if (c.answers.size() == 1) {
      EXPECT_EQ(all.find("400"), std::string::npos) << all;
    }
  }
  EXPECT_EQ(srv.Stop().Text(), "http: Server closed");
}

// After an idle wait: the wait reads a few bytes of the next request (over TLS, of its
// records) and the task the rest, however long the head.
TEST_P(NextRequest, LongHeadAfterAnIdleWait) {
  testing::LoopbackServer::Over over;
  if (GetParam()) {
    over = [config = selfSigned()](std::shared_ptr<Listener> inner) { return NewTLSListener(std::move(inner), config); };
  }
  testing::LoopbackServer srv([](ResponseWriter& w, Request& r) { w.Write("answer " + r.Url.Path + " " + r.Header->Get("X-Pad").substr(0, 3) + ";"); },
                              {}, over);
  std::unique_ptr<Client> c;
  if (GetParam()) c = std::make_unique<TlsClient>(srv.Port());
  else c = std::make_unique<PlainClient>(srv.Port());
  ASSERT_TRUE(c->Ok());
  std::string got;
  for (const size_t pad : {size_t{10}, size_t{3000}, size_t{40000}}) {
    SCOPED_TRACE(pad);
    ASSERT_TRUE(c->SendAll("GET /p" + std::to_string(pad) + " HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(pad, 'x') + "\r\n\r\n"));
    const std::string want = "answer /p" + std::to_string(pad) + " xxx;";
    ASSERT_TRUE(c->RecvUntil(want, got)) << got;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the server goes back to its idle wait
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, NextRequest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace platform::http
