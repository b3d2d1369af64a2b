// Which io thread a new connection goes to, and when a busy thread's connections are asked
// to move.
//
// A connection stays on the thread it was given, so the choice at accept decides how many
// threads share a client's work. Dealt out in turn, a lone client's few dozen connections
// each have a thread to themselves, every request wakes a sleeping thread, and the wake-ups
// (paid by the client's own sends as well) cost more than the requests. Kept together on a
// thread that has time to spare, one wake-up serves many. What a connection will cost is not
// known when it comes, so a thread that grows busy while others idle asks some of its
// keep-alive connections to leave: their next answer says "Connection: close", and the
// client comes back on a quieter thread.
//
// Busy is not the same as in the way, though. A lone client that keeps one thread busy is as
// often at the end of its own means: spread over two threads, the same answers come in
// smaller bursts, the client wakes more often for them, and fewer are served for more
// processor time. So every move is judged by what the run serves: one that does not raise
// the answers per second clearly is undone (as many connections leave the threads that took
// them and are placed back), and no move is tried again for a while, longer after each
// move that did not pay, or until the load changes. A move off a saturated thread is the
// exception: that thread's clients were waiting their turn on it, which the answers per
// second do not show when the clients themselves are what limits them, so it stays unless
// it costs answers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::http::internal {

// How often the threads' busyness is measured and moves asked for.
inline constexpr int64_t kBalanceEveryNs = 100'000'000;
// New connections go to the first thread (in a fixed order) busy less than this, counting
// what those placed on it since the last measure are expected to add.
inline constexpr double kPlaceBelow = 0.6;
// What a new TLS connection is expected to add at least: its handshake alone costs a
// thread a millisecond or more (key exchange groups such as P-384 are slow to compute), so
// that a burst of clients, all placed on the first thread while nothing is known of their
// load, would wait for each other's handshakes there (the last some hundreds of ms).
inline constexpr double kTlsPlacedAtLeast = 0.02;
// Past this for kHotMeasures measures in a row (not one burst) a thread asks connections to
// leave, as long as some thread is under kColdBelow.
inline constexpr double kHotAbove = 0.85;
inline constexpr int kHotMeasures = 2;
inline constexpr double kColdBelow = 0.5;
// At this a thread has more work than it can do, and how much more is not known.
inline constexpr double kSaturated = 0.95;

// A thread busier than this is taken to be sending much of the time. The system's file send
// from several cores at once contends over the file's pages: each page's reference count is
// taken and dropped several times an answer, on every core in turn, which more than doubled
// the processor time of a 64 KiB answer with four clients' worth of loops sending. From two
// such loops in the process, a file kept in memory goes out from there (sendsContend).
inline constexpr double kSendingAbove = 0.25;

struct ThreadLoad {
  double busy = 0;   // share of the last measure's time spent working, 0 to 1
  int placed = 0;    // connections given to it since
  size_t conns = 0;  // connections it has
  int hot = 0;       // measures in a row it was past kHotAbove
};

// The thread a new connection goes to; perConn is what one connection is expected to add to
// a thread's busyness.
size_t placeConnection(std::span<const ThreadLoad> threads, double perConn);

// What placeConnection is to take a new connection to cost: the last measure's figure (busy
// over connections open) or, where that is nothing (none open, or none of them busy), one
// from what the clients served of late cost (servedPerConn: the most of late, fading).
double placingPerConn(double busyPerConn, double servedPerConn);

// servedPerConn after a measure that found open connections (openBefore at the one before)
// and busyPerConn, answered telling whether it served any.
double nextServedPerConn(double servedPerConn, double busyPerConn, int open, int openBefore, bool answered);

// How many threads are past kSendingAbove.
int sendingThreads(std::span<const ThreadLoad> threads);

// The process's count of sending threads, over all its runs: a run sets its own share,
// given the share it set before.
void noteSendingThreads(int now, int before);

// How many of its connections a thread should ask to leave, given the others.
int connectionsToMove(std::span<const ThreadLoad> threads, size_t which);

// A move pays when it raises the answers per second by at least this share, divided by how
// many threads' worth of work the run had before it: a move onto one more thread can add
// no more than that thread's share, and a smaller gain is not worth its extra wake-ups.
inline constexpr double kMoveGain = 0.1;
// A move off a saturated thread that gains less than that stays while the answers per
// second it settles to (the last measure it is judged by) are at least this share of what
// they were, a little under 1 for the measures' own swings, and the threads' busyness per
// answer has grown by no more than kMoveGain.
inline constexpr double kReliefKeeps = 0.95;
// Measures after a move until it is judged: the first is the clients' coming back, the
// next kJudgeMeasures are compared with the two before the move.
inline constexpr int kJudgeMeasures = 3;
// How long no move is tried after one that did not pay: doubled after each in a row.
inline constexpr int64_t kHoldFirstNs = 2'000'000'000;
inline constexpr int64_t kHoldMaxNs = 32'000'000'000;
// A hold ends early when the load changes: when the open connections, or the new ones
// placed since (the clients' own, not those placed back), come to more than this share of
// those open at the move. Answers per second would tell too, but on a machine shared with
// other work they swing that much from one measure to the next.
inline constexpr double kLoadChanged = 0.25;

// The moves of a run and their judging, on the balancer's thread.
class MoveJudge {
 public:
  explicit MoveJudge(size_t threads) : sent_(threads), received_(threads), back_(threads) {}
  // At each measure: the run's answers per second since the last one, its threads' busyness
  // added up, its open connections, and how many connections each thread would let go
  // (connectionsToMove), and whether one of those that would is saturated. Leaves in leave
  // what each thread is to be asked for now; -1: what it is asked for stays as it is.
  void measure(int64_t now, double rate, double busy, int open, std::vector<int>& leave, bool saturated = false);
  // The thread a new connection is placed back on while a move is undone; -1 for none.
  int placeBack();
  // A new connection went to the thread (after placeBack, whichever it chose).
  void placed(size_t thread);
  bool holding() const { return state_ == State::kHolding; }

 private:
  enum class State { kFree, kJudging, kHolding };
  void undo(std::vector<int>& leave);
  bool pays(double settled, double settledBusy) const;
  State state_ = State::kFree;
  std::vector<int> sent_;      // asked of each thread by the move being judged
  std::vector<int> received_;  // placed on each thread since that move
  std::vector<int> back_;      // still to be placed back on each thread
  double lastRate_ = 0, before_ = 0, after_ = 0;
  double lastBusy_ = 0, busyBefore_ = 0;
  double gain_ = 0;           // the share of before_ that a move that pays reaches
  bool relief_ = false;       // the move being judged is off a saturated thread
  int measures_ = 0;
  int64_t holdUntil_ = 0, holdFor_ = kHoldFirstNs;
  int openAtMove_ = 0;
  int fresh_ = 0;             // placed during the hold, not back
  bool placingBack_ = false;  // the placement under way is one placed back
};

// Counts down the moves asked of one thread (IoThread::movesAsked): each answer on it that
// could have kept its connection takes one, if there is one to take.
inline bool takeMoveAsked(std::atomic<int>& wanted) {
  int n = wanted.load(std::memory_order_relaxed);
  while (n > 0) {
    if (wanted.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace platform::http::internal
