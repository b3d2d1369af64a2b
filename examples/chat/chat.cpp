// A chat room: a static page and a WebSocket route on which every message a client sends
// goes to every member of the room, the sender included.
//
//   chat [-port 8080] [-root DIR]      then open the printed address in two browsers.
//
// Two things every room built this way must get right:
// - A connection joins in its message hook as well as in its open hook. The open hook runs
//   on a thread of its own that nothing orders before the first message, so a room joined
//   there alone can miss its own member's first message; the message hook runs before
//   that message is passed on. The open hook still joins a member that only listens.
// - Each member has a queue and a thread of its own that sends from it, so the sender's
//   loop only queues: a member that stops reading holds up nobody but itself. One that
//   falls too far behind is dropped, so that its queue does not grow without end.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "examples/common/serving.hpp"
#include "mirel/mirel.hpp"
#include "mirel/websocket.hpp"

namespace {

using Conn = platform::websocket::Conn;

// How far a member may fall behind before it is dropped: what waits in its queue, beyond
// what the system already holds for it. A member that reads at all keeps well within it.
constexpr size_t kMaxBehindBytes = 4 << 20;
constexpr size_t kMaxBehindMessages = 16384;

// One member: its connection, the messages waiting for it, and the thread that sends them.
class Member : public std::enable_shared_from_this<Member> {
 public:
  explicit Member(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}

  void Start() {
    platform::http::RunDetached([self = shared_from_this()] { self->sendLoop(); });
  }
  // Queues a message; false when the member is too far behind, or gone.
  bool Offer(const std::shared_ptr<const std::string>& msg) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (queue_.size() >= kMaxBehindMessages || queuedBytes_ + msg->size() > kMaxBehindBytes) return false;
    queue_.push_back(msg);
    queuedBytes_ += msg->size();
    cv_.notify_one();
    return true;
  }
  // Drops what waits; the thread closes the connection once its current send is over.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    cv_.notify_one();
  }

 private:
  void sendLoop() {
    for (;;) {
      std::shared_ptr<const std::string> msg;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) break;
        msg = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= msg->size();
      }
      if (conn_->SendText(*msg)) {
        Stop();
        break;
      }
    }
    // Ends the connection's receive loop as well, and with it the member's place in the room.
    conn_->Close();
  }

  const std::shared_ptr<Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  bool stopped_ = false;
};

class Room {
 public:
  // From the message hook (opened false) and from the open hook (opened true), in either
  // order; only the first makes the member. An open hook that comes after the connection
  // has ended makes none.
  void Join(const std::shared_ptr<Conn>& c, bool opened) {
    std::lock_guard lock(mu_);
    auto it = members_.try_emplace(c).first;
    entry& e = it->second;
    if (e.ended) {
      if (opened) members_.erase(it);
      return;
    }
    if (!e.member) {
      e.member = std::make_shared<Member>(c);
      e.member->Start();
    }
    if (opened) e.opened = true;
  }
  // The connection has ended. Its entry stays until its open hook has run, so that a late
  // one does not bring it back.
  void Leave(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    auto it = members_.try_emplace(c).first;
    entry& e = it->second;
    if (e.member) e.member->Stop();
    e.ended = true;
    if (e.opened) members_.erase(it);
  }
  void Broadcast(const std::string& text) {
    auto msg = std::make_shared<const std::string>(text);
    std::lock_guard lock(mu_);
    for (auto& [conn, e] : members_) {
      // Too far behind: dropped, and out of the room for good (a dropped member that sends
      // again does not rejoin).
      if (e.member && !e.member->Offer(msg)) e.member->Stop();
    }
  }

 private:
  struct entry {
    std::shared_ptr<Member> member;
    bool opened = false;  // the open hook has run
    bool ended = false;   // the connection has ended
  };
  std::mutex mu_;
  std::map<std::shared_ptr<Conn>, entry> members_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string port = "8080";
  std::string root = CHAT_STATIC_DIR;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "-port") {
      port = argv[i + 1];
    } else if (opt == "-root") {
      root = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [-port N] [-root DIR]\n", argv[0]);
      return 2;
    }
  }

  auto room = std::make_shared<Room>();
  auto m = mirel::NewMirel();
  m->HandleStatic("/", root, nullptr);
  mirel::HandleWebsocket(
      *m, "/ws",
      [room](const std::shared_ptr<mirel::HttpContext>& c) {
        room->Join(c->WS->Conn, false);
        room->Broadcast(c->WS->Read());
      },
      {.MaxPayloadBytes = 64 * 1024,
       .OnOpen = [room](const std::shared_ptr<mirel::HttpContext>& c) { room->Join(c->WS->Conn, true); },
       .OnError = [room](mirel::Websocket& ws) { room->Leave(ws.Conn); }});

  // Loopback only: this is a demonstration, not a public service.
  examples::AnnounceWhenListening(*m);
  const kettrin::Error err = m->HttpStart("127.0.0.1:" + port);
  std::fprintf(stderr, "chat: %s\n", err.Text().c_str());
  return 1;
}
