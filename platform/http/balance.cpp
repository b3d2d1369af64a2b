#include "platform/http/internal/balance.hpp"
#include "platform/http/internal/send_choice.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

namespace platform::http::internal {

namespace {

double expected(const ThreadLoad& t, double perConn) { return t.busy + t.placed * perConn; }

// Clients came or left since: the open connections differ from those before by more than
// kLoadChanged of them.
bool resized(int open, int before) { return std::abs(open - before) > kLoadChanged * before; }

std::atomic<int> sendingInProcess{0};

}  // namespace

int sendingThreads(std::span<const ThreadLoad> threads) {
  return static_cast<int>(
      std::count_if(threads.begin(), threads.end(), [](const ThreadLoad& t) { return t.busy > kSendingAbove; }));
}

void noteSendingThreads(int now, int before) {
  if (now != before) sendingInProcess.fetch_add(now - before, std::memory_order_relaxed);
}

bool sendsContend() { return sendingInProcess.load(std::memory_order_relaxed) >= 2; }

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

// A burst after an idle spell (a restarted fleet of clients, a load test's next round) is
// placed by what the last clients served cost, with a whole thread's worth on each thread
// rather than kPlaceBelow's. Placed whole on the first thread it would wait there for moves,
// each judged over several measures and each making its clients start over on new
// connections; spread to kPlaceBelow by a figure that was another load's, a lone client's
// connections would no longer share the one thread they fit on.
double placingPerConn(double busyPerConn, double servedPerConn) {
  return busyPerConn > 0 ? busyPerConn : servedPerConn * kPlaceBelow;
}

// Only a measure whose clients stayed counts: busyness covers the whole measure, the open
// connections only its end, so a measure that caught clients leaving (a round's last) shows
// each of those left as costing up to twice what it did, and the next burst would be spread
// over twice the threads it needs.
double nextServedPerConn(double servedPerConn, double busyPerConn, int open, int openBefore, bool answered) {
  if (open <= 0 || !answered) return servedPerConn;
  if (resized(open, openBefore)) return servedPerConn;
  return std::max(busyPerConn, 0.9 * servedPerConn);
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

void MoveJudge::measure(int64_t now, double rate, double busy, int open, std::vector<int>& leave, bool saturated) {
  const double last = lastRate_, lastBusy = lastBusy_;
  lastRate_ = rate;
  lastBusy_ = busy;
  // Clients that left or came meanwhile (a load test's round ending, the next starting) make
  // the measures after a move another load's: it is neither kept nor undone for them.
  if (state_ == State::kJudging && resized(open, openAtMove_)) state_ = State::kFree;
  if (state_ == State::kJudging) {
    std::fill(leave.begin(), leave.end(), -1);  // no more moves until this one is judged
    if (++measures_ == 1) return;
    after_ += rate;
    if (measures_ <= kJudgeMeasures) return;
    if (pays(rate, busy)) {
      state_ = State::kFree;
      holdFor_ = kHoldFirstNs;
      return;
    }
    undo(leave);
    state_ = State::kHolding;
    fresh_ = 0;
    holdUntil_ = now + holdFor_;
    holdFor_ = std::min(holdFor_ * 2, kHoldMaxNs);
    return;
  }
  if (state_ == State::kHolding) {
    const bool changed = resized(open, openAtMove_) || fresh_ > kLoadChanged * openAtMove_;
    if (now < holdUntil_ && !changed) {
      std::fill(leave.begin(), leave.end(), -1);  // the undo's requests run on
      return;
    }
    if (changed) holdFor_ = kHoldFirstNs;
    state_ = State::kFree;
    std::fill(back_.begin(), back_.end(), 0);
  }
  if (std::all_of(leave.begin(), leave.end(), [](int n) { return n <= 0; })) return;
  state_ = State::kJudging;
  before_ = (last + rate) / 2;
  busyBefore_ = (lastBusy + busy) / 2;
  gain_ = 1 + kMoveGain / std::max(busy, 1.0);
  relief_ = saturated;
  after_ = 0;
  measures_ = 0;
  openAtMove_ = open;
  sent_ = leave;
  std::fill(received_.begin(), received_.end(), 0);
}

// A move off a saturated thread is judged by the rate it settles to (the last measure): its
// clients come back on new connections, and a new connection carries large answers slowly
// at first (its windows and buffers grow over its first ones), which the first measures
// show. It stays with no gain as long as it costs no answers and little processor time per
// answer: spread threads answer sooner even where the clients are the limit. A lone client
// that is its own limit gains nothing from a second thread and pays for its wake-ups.
bool MoveJudge::pays(double settled, double settledBusy) const {
  if (!relief_) return after_ / kJudgeMeasures >= before_ * gain_;
  if (settled >= before_ * gain_) return true;
  return settled >= before_ * kReliefKeeps && settledBusy * before_ <= (1 + kMoveGain) * busyBefore_ * settled;
}

// As many connections as came to the other threads since the move leave them, and the
// clients that come back are placed on the threads that let them go, each up to what it
// was asked for.
void MoveJudge::undo(std::vector<int>& leave) {
  int owed = 0;
  for (size_t i = 0; i < leave.size(); i++) {
    leave[i] = sent_[i] > 0 ? 0 : received_[i];
    owed += leave[i];
  }
  for (size_t i = 0; i < back_.size(); i++) {
    back_[i] = std::min(std::max(sent_[i], 0), owed);
    owed -= back_[i];
  }
}

int MoveJudge::placeBack() {
  for (size_t i = 0; i < back_.size(); i++) {
    if (back_[i] > 0) {
      back_[i]--;
      placingBack_ = true;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void MoveJudge::placed(size_t thread) {
  if (state_ == State::kJudging) received_[thread]++;
  if (state_ == State::kHolding && !placingBack_) fresh_++;
  placingBack_ = false;
}

}  // namespace platform::http::internal
