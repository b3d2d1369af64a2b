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
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::http::internal {

// How often the threads' busyness is measured and moves asked for.
inline constexpr int64_t kBalanceEveryNs = 100'000'000;
// New connections go to the first thread (in a fixed order) busy less than this, counting
// what those placed on it since the last measure are expected to add.
inline constexpr double kPlaceBelow = 0.6;
// Past this for kHotMeasures measures in a row (not one burst) a thread asks connections to
// leave, as long as some thread is under kColdBelow.
inline constexpr double kHotAbove = 0.85;
inline constexpr int kHotMeasures = 2;
inline constexpr double kColdBelow = 0.5;
// At this a thread has more work than it can do, and how much more is not known.
inline constexpr double kSaturated = 0.95;

struct ThreadLoad {
  double busy = 0;   // share of the last measure's time spent working, 0 to 1
  int placed = 0;    // connections given to it since
  size_t conns = 0;  // connections it has
  int hot = 0;       // measures in a row it was past kHotAbove
};

// The thread a new connection goes to; perConn is what one connection is expected to add to
// a thread's busyness.
size_t placeConnection(std::span<const ThreadLoad> threads, double perConn);

// How many of its connections a thread should ask to leave, given the others.
int connectionsToMove(std::span<const ThreadLoad> threads, size_t which);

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
