#include "platform/http/internal/balance.hpp"

#include <algorithm>
#include <cmath>

namespace platform::http::internal {

namespace {

double expected(const ThreadLoad& t, double perConn) { return t.busy + t.placed * perConn; }

}  // namespace

size_t placeConnection(std::span<const ThreadLoad> threads, double perConn) {
  size_t least = 0;
  for (size_t i = 0; i < threads.size(); i++) {
    const double e = expected(threads[i], perConn);
    if (e < kPlaceBelow) return i;
    const double best = expected(threads[least], perConn);
    if (e < best || (e == best && threads[i].conns < threads[least].conns)) least = i;
  }
  return least;
}

int connectionsToMove(std::span<const ThreadLoad> threads, size_t which) {
  const ThreadLoad& t = threads[which];
  if (t.hot < kHotMeasures || t.conns < 2) return 0;
  const bool coldElsewhere = std::any_of(threads.begin(), threads.end(),
                                         [&](const ThreadLoad& o) { return &o != &t && o.busy < kColdBelow; });
  if (!coldElsewhere) return 0;
  // Down to where new connections are placed; a saturated thread's true load is more than it
  // shows, so it sheds at least half.
  double share = (t.busy - kPlaceBelow) / t.busy;
  if (t.busy >= kSaturated) share = std::max(share, 0.5);
  const auto n = static_cast<size_t>(std::lround(share * static_cast<double>(t.conns)));
  return static_cast<int>(std::clamp<size_t>(n, 1, t.conns - 1));
}

}  // namespace platform::http::internal
