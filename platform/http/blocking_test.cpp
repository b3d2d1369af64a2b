// Handlers that block their thread: the others on its loop, new connections and Close go on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/files/files.hpp"
#include "platform/http/http.hpp"
#include "platform/http/serve_testing.hpp"
#include "platform/http/socket_testing.hpp"

#ifdef __linux__
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace platform::http {
namespace {

using testing::LoopbackSocket;

// A gate that handlers block their threads on (not their tasks: a plain condition wait).
class Gate {
 public:
  void Wait() {
    std::unique_lock l(m_);
    entered_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void Open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n handlers are blocked on it (bounded, so a fault fails rather than hangs).
  bool Entered(int n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  int EnteredNow() {
    std::lock_guard l(m_);
    return entered_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

using testing::LoopbackServer;

// Settings for a server on this many io threads, with this many spares.
LoopbackServer::Settings threads(int io, int spares = 0) {
  return [io, spares](Server& srv) {
    srv.IoThreads = io;
    srv.SpareThreads = spares;
  };
}

std::string ask(int port, const std::string& path, int timeoutSeconds = 20) {
  LoopbackSocket s(port, false, timeoutSeconds);
  if (!s.Ok()) return "no connection";
  s.SendAll("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string all = s.RecvAll();
  const size_t body = all.find("\r\n\r\n");
  return body == std::string::npos ? "no answer: " + all : all.substr(body + 4);
}

// A request sent now whose answer is read later, on a thread of its own.
std::future<std::string> askLater(int port, const std::string& path) {
  return std::async(std::launch::async, [port, path] { return ask(port, path, 60); });
}

std::shared_ptr<Handler> routes(Gate& gate) {
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/block", [&gate](ResponseWriter& w, Request&) {
    gate.Wait();
    w.Write("unblocked");
  });
  mux->HandleFunc("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  return mux;
}

// On one loop, so that every connection shares the blocked thread's loop.
TEST(BlockingHandlers, OthersOnTheLoopGoOn) {
  Gate gate;
  LoopbackServer s(routes(gate), threads(1));
  // A keep-alive connection from before the block, answered once on it and once after.
  LoopbackSocket before(s.Port(), false, 20);
  ASSERT_TRUE(before.Ok());
  before.SendAll("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  char buf[512];
  ASSERT_GT(before.Recv(buf, sizeof buf), 0);

  auto blocked = askLater(s.Port(), "/block");
  // However the test ends, the handler is let go before the wait for its answer.
  testing::OnExit release([&] { gate.Open(); });
  ASSERT_TRUE(gate.Entered(1));
  // Each is answered while the handler is still blocked; before the hand-over they would
  // wait for it (and fail on the client's bound).
  for (int i = 0; i < 10; i++) EXPECT_EQ(ask(s.Port(), "/fast"), "fast") << i;
  before.SendAll("GET /fast HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string again = before.RecvAll();
  EXPECT_NE(again.find("\r\n\r\nfast"), std::string::npos) << again;
  EXPECT_EQ(gate.EnteredNow(), 1);
  gate.Open();
  EXPECT_EQ(blocked.get(), "unblocked");
  // The loop, now on another thread, serves on.
  EXPECT_EQ(ask(s.Port(), "/fast"), "fast");
}

// A handler that waits for a worker thread of its own to write the answer (a thread pool,
// a library's callback thread): the writes wait on that thread for the socket to take
// them, whether the client reads at once or only later.
TEST(BlockingHandlers, AWorkerThreadWritesTheAnswer) {
  constexpr size_t kPiece = 64 << 10, kPieces = 128;  // 8 MiB, well past the socket buffers
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/worker", [](ResponseWriter& w, Request&) {
    std::thread worker([&w] {
      const std::string piece(kPiece, 'w');
      w.Header().Set("Content-Length", std::to_string(kPiece * kPieces));
      for (size_t i = 0; i < kPieces; i++) {
        if (w.Write(piece).second) return;
      }
      w.Flush();
    });
    worker.join();
  });
  mux->HandleFunc("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  LoopbackServer s(mux, threads(1));
  for (const bool slowReader : {false, true}) {
    LoopbackSocket c(s.Port(), false, 30);
    ASSERT_TRUE(c.Ok());
    c.SendAll("GET /worker HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    // A reader that starts late leaves the worker waiting for room, meanwhile the loop
    // serves others.
    if (slowReader) {
      EXPECT_EQ(ask(s.Port(), "/fast"), "fast");
    }
    const std::string all = c.RecvAll();
    const size_t body = all.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << all.substr(0, 200);
    EXPECT_EQ(all.size() - body - 4, kPiece * kPieces) << "slow reader: " << slowReader;
  }
  EXPECT_EQ(ask(s.Port(), "/fast"), "fast");
}

// More blocked handlers than loops and spares: as many block as there are threads, the
// others wait their turn (or go to another loop), nothing is lost and nothing deadlocks.
TEST(BlockingHandlers, PastTheSpareBoundTheRestWait) {
  constexpr int kLoops = 2, kSpares = 2, kBlocked = 7;
  Gate gate;
  LoopbackServer s(routes(gate), threads(kLoops, kSpares));
  std::vector<std::future<std::string>> blocked;
  for (int i = 0; i < kBlocked; i++) blocked.push_back(askLater(s.Port(), "/block"));
  // However the test ends, the handlers are let go before the waits for their answers.
  testing::OnExit release([&] { gate.Open(); });
  ASSERT_TRUE(gate.Entered(2));
  // No more threads than the bound allows ever enter a handler. Time for more to have
  // entered, were the bound not kept: a negative check cannot be waited for otherwise.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(gate.EnteredNow(), kLoops + kSpares);
  gate.Open();
  for (auto& b : blocked) EXPECT_EQ(b.get(), "unblocked");
  EXPECT_EQ(ask(s.Port(), "/fast"), "fast");
}

// Close ends serving while a handler stays blocked: the connection is shut, the start
// operation returns, and the handler's thread ends by itself once it returns.
TEST(BlockingHandlers, CloseDoesNotWaitForABlockedHandler) {
  auto gate = std::make_shared<Gate>();
  auto mux = std::make_shared<ServeMux>();
  std::atomic<bool> returned{false};
  mux->HandleFunc("/block", [gate, &returned](ResponseWriter& w, Request&) {
    gate->Wait();
    w.Write("late");
    returned = true;
  });
  auto s = std::make_unique<LoopbackServer>(mux, threads(1));
  LoopbackSocket idle(s->Port(), false, 20);
  ASSERT_TRUE(idle.Ok());
  auto blocked = askLater(s->Port(), "/block");
  // However the test ends, the handler is let go before the wait for its answer, and has a
  // moment to return before what it sets is gone.
  testing::OnExit release([&] {
    gate->Open();
    for (int i = 0; i < 200 && !returned; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_TRUE(gate->Entered(1));
  EXPECT_EQ(s->Stop().Text(), "http: Server closed");
  EXPECT_FALSE(returned);
  EXPECT_EQ(idle.RecvAll(), "");
  // The blocked client sees its connection end; the handler is still in its wait.
  EXPECT_EQ(blocked.get(), "no answer: ");
  s.reset();
  gate->Open();
  for (int i = 0; i < 200 && !returned; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(returned);
}

// A server left idle long enough for its monitor to sleep: the first step after that wakes
// it, so that a handler that blocks then is still handed over. Several rounds on one loop,
// each after an idle spell, the loop on another thread each time.
TEST(BlockingHandlers, AfterAnIdleSpellABlockedLoopIsStillHandedOver) {
  constexpr int kRounds = 3;
  Gate gates[kRounds];
  std::atomic<int> round{0};
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/block", [&](ResponseWriter& w, Request&) {
    gates[round.load()].Wait();
    w.Write("unblocked");
  });
  mux->HandleFunc("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  LoopbackServer s(mux, threads(1));
  for (int r = 0; r < kRounds; r++) {
    round = r;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto blocked = askLater(s.Port(), "/block");
    // However the test ends, the handler is let go before the wait for its answer.
    testing::OnExit release([&] { gates[r].Open(); });
    ASSERT_TRUE(gates[r].Entered(1)) << r;
    // Bounded well below the gate's own: a monitor that slept on would leave these waiting.
    for (int i = 0; i < 3; i++) EXPECT_EQ(ask(s.Port(), "/fast", 5), "fast") << r << " " << i;
    gates[r].Open();
    EXPECT_EQ(blocked.get(), "unblocked") << r;
  }
}

#ifdef __linux__
// Waits that ended, over every thread of the process so far.
long wakeUps() {
  long n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stol(line.substr(line.find(':') + 1));
  }
  return n;
}

// An idle server sleeps, with no connection and with only an idle keep-alive one: its
// threads (monitor, balancer, sweepers) woke hundreds of times over such a spell when each
// kept its own pace. The bound is generous for a loaded machine; only the sweeper of the
// loop holding the connection has to run.
TEST(IdleServer, ThreadsSleep) {
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  LoopbackServer s(mux, threads(4));
  EXPECT_EQ(ask(s.Port(), "/fast"), "fast");
  for (const bool kept : {false, true}) {
    std::optional<LoopbackSocket> idle;
    if (kept) {
      idle.emplace(s.Port(), false, 20);
      ASSERT_TRUE(idle->Ok());
      idle->SendAll("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
      char buf[512];
      ASSERT_GT(idle->Recv(buf, sizeof buf), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = wakeUps();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(wakeUps() - before, 50) << (kept ? "with an idle connection" : "with no connection");
  }
}
#endif

// Many hand-overs at once: handlers that sleep now and then beside quick ones and uploads,
// over a few loops, so that tasks move between threads in every kind of step (head, body,
// answer) while others are served. Every answer must come back whole.
TEST(BlockingHandlers, TasksMoveBetweenThreadsUnderLoad) {
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/nap", [](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::string body;
    if (Error e = ReadAll(*r.Body, &body)) body = "error";
    const std::string head = "nap:" + std::to_string(body.size()) + ":";
    w.Header().Set("Content-Length", std::to_string(head.size() + 100000));
    w.Write(head);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    w.Write(std::string(100000, 'n'));
  });
  mux->HandleFunc("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  LoopbackServer s(mux, threads(2));
  constexpr int kClients = 12, kEach = 25;
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; i++) {
        LoopbackSocket sock(s.Port(), false, 30);
        if (!sock.Ok()) {
          bad++;
          continue;
        }
        const bool nap = (c + i) % 3 == 0;
        const std::string body(nap ? 5000 : 0, 'b');
        sock.SendAll(std::string(nap ? "POST /nap" : "GET /fast") + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const std::string all = sock.RecvAll();
        const std::string want = nap ? "nap:5000:" + std::string(100000, 'n') : "fast";
        if (all.size() < want.size() || all.compare(all.size() - want.size(), want.size(), want) != 0) {
          if (bad++ == 0) ADD_FAILURE() << (nap ? "nap" : "fast") << " got " << all.size() << " bytes: " << all.substr(0, 200);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad, 0);
}

#ifdef __linux__

// A file system whose open of /slow.txt blocks until a gate file exists: a disk or a network
// share that takes its time, under the static-file handler.
constexpr const char* kSlowFs = R"(
import errno, os, stat, sys, time
import fuse
fuse.fuse_python_api = (0, 2)
DATA = b"slow file\n"
GATE = os.environ["SLOWFS_GATE"]
class SlowFS(fuse.Fuse):
    def getattr(self, path):
        st = fuse.Stat()
        if path == "/":
            st.st_mode = stat.S_IFDIR | 0o755
            st.st_nlink = 2
            return st
        if path in ("/slow.txt", "/quick.txt"):
            st.st_mode = stat.S_IFREG | 0o444
            st.st_nlink = 1
            st.st_size = len(DATA)
            return st
        return -errno.ENOENT
    def readdir(self, path, offset):
        for n in (".", "..", "slow.txt", "quick.txt"):
            yield fuse.Direntry(n)
    def open(self, path, flags):
        if path not in ("/slow.txt", "/quick.txt"):
            return -errno.ENOENT
        while path == "/slow.txt" and not os.path.exists(GATE):
            time.sleep(0.01)
        return 0
    def read(self, path, size, offset):
        return DATA[offset:offset + size]
fs = SlowFS()
fs.multithreaded = True
fs.parse(errex=1)
fs.main()
)";

class SlowMount {
 public:
  SlowMount() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("quarn_slowfs_" + std::to_string(rd()));
    std::filesystem::create_directories(dir_ / "mnt");
    std::ofstream(dir_ / "slowfs.py") << kSlowFs;
    const std::string mnt = (dir_ / "mnt").string(), script = (dir_ / "slowfs.py").string();
    gate_ = (dir_ / "gate").string();
    // Mounting and unmounting without fusermount takes root.
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || access("/usr/bin/python3", X_OK) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("SLOWFS_GATE", gate_.c_str(), 1);
      execl("/usr/bin/python3", "python3", script.c_str(), mnt.c_str(), "-f", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !mounted_; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::error_code ec;
      mounted_ = std::filesystem::exists(dir_ / "mnt" / "quick.txt", ec);
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
  }
  ~SlowMount() {
    OpenGate();
    if (mounted_) umount2((dir_ / "mnt").c_str(), MNT_DETACH);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Mounted() const { return mounted_; }
  std::string Root() const { return (dir_ / "mnt").string(); }
  void OpenGate() { std::ofstream(gate_) << "open"; }

 private:
  std::filesystem::path dir_;
  std::string gate_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

TEST(BlockingHandlers, StaticFileOnAFileSystemThatBlocks) {
  SlowMount fs;
  if (!fs.Mounted()) GTEST_SKIP() << "no FUSE mount here (needs root, /dev/fuse and python3-fuse)";
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/", FileServer(fs.Root()));
  mux->HandleFunc("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  LoopbackServer s(mux, threads(1));
  EXPECT_EQ(ask(s.Port(), "/quick.txt"), "slow file\n");
  auto slow = askLater(s.Port(), "/slow.txt");
  // The slow open is under way once a moment has passed; the fresh requests are answered
  // while it lasts, whether or not it had begun when they came.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(ask(s.Port(), "/fast"), "fast") << i;
    EXPECT_EQ(ask(s.Port(), "/quick.txt"), "slow file\n") << i;
  }
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the open did not block";
  fs.OpenGate();
  EXPECT_EQ(slow.get(), "slow file\n");
}

#endif

}  // namespace
}  // namespace platform::http
