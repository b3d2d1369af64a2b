// The balancer of a serving run, on its first loop: every kBalanceEveryNs it reads how busy
// each loop's thread was and sets how many connections each should ask to move, and between
// measures it names the loop each new connection goes to. With no connection open, or none
// served while the spare monitor rests, it rests too until the next is accepted or a step
// starts, so that an idle server's threads sleep. balance.cpp holds the rules it applies;
// this file measures and acts on them.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/internal/balance.hpp"
#include "platform/http/internal/conn_clock.hpp"
#include "platform/http/internal/run.hpp"

namespace platform::http::internal {

namespace {

// How busy loop i's thread was since the last measure (elapsed ns ago), into loads[i];
// false when the thread's figures cannot be read.
bool measureLoop(ServeRun& run, size_t i, double elapsed) {
  BalancerState& b = run.balancer;
  IoThread& io = *run.ios[i];
  int64_t cpu, wait;
  uint64_t runner;
  run.threads->clockOf(i, cpu, wait, runner);
  const bool sameRunner = runner == b.lastRunner[i];
  b.lastRunner[i] = runner;
  if (cpu < 0 && runner == 0) return false;
  // Time spent waiting for a processor counts as busy: on a machine shared with other
  // work, a thread given part of a core has more to do than it shows in time used.
  const int64_t waited = wait >= 0 && b.lastWait[i] >= 0 && sameRunner ? wait - b.lastWait[i] : 0;
  b.lastWait[i] = wait;
  ThreadLoad& l = b.loads[i];
  // A loop that changed threads since the last measure keeps its last figure: the two
  // threads' clocks do not compare. A stuck one has no time to spare.
  if (io.stuck.load(std::memory_order_relaxed))
    l.busy = 1.0;
  else if (b.lastCpu[i] >= 0 && cpu >= 0 && sameRunner)  // none before the first measure
    l.busy = std::clamp(static_cast<double>(cpu - b.lastCpu[i] + waited) / elapsed, 0.0, 1.0);
  l.hot = l.busy > kHotAbove ? l.hot + 1 : 0;
  b.lastCpu[i] = cpu;
  l.placed = 0;
  {
    os::MutexLock g(io.connsMutex);
    l.conns = io.conns.size();
  }
  return true;
}

// Every kBalanceEveryNs: how busy each thread was since the last time, and how many
// connections the busy ones should let go. Once two measures in a row found the run idle (no
// connection open, or no answer since the last and no step running for a while), the last
// of them over an idle time, the figures stand as an idle run's, and the measures stop until
// wakeBalancer.
void balanceLater(const std::shared_ptr<ServeRun>& run) {
  run->balancer.timer->expires_after(std::chrono::nanoseconds(kBalanceEveryNs));
  run->balancer.timer->async_wait([run](error_code ec) {
    if (ec || run->closing) return;
    BalancerState& b = run->balancer;
    const int64_t now = monoNow();
    const double elapsed = static_cast<double>(now - b.lastMeasureNs);
    b.lastMeasureNs = now;
    double total = 0;
    uint64_t answers = 0;
    for (size_t i = 0; i < run->ios.size(); i++) {
      if (!measureLoop(*run, i, elapsed)) {
        // Without every thread's figure the connections are dealt out in turn, for good.
        b.on = false;
        for (auto& t : run->ios) t->movesAsked.store(0, std::memory_order_relaxed);
        b.setSending(0);
        return;
      }
      total += b.loads[i].busy;
      answers += run->ios[i]->answers.load(std::memory_order_relaxed);
    }
    b.setSending(sendingThreads(b.loads));
    const int open = run->openConns.load();
    b.busyPerConn = open > 0 ? total / open : 0;
    b.servedPerConn = nextServedPerConn(b.servedPerConn, b.busyPerConn, open, b.lastOpen, answers != b.lastAnswers);
    b.lastOpen = open;
    std::vector<int> leave(run->ios.size());
    for (size_t i = 0; i < run->ios.size(); i++) leave[i] = connectionsToMove(b.loads, i);
    bool saturated = false;
    for (size_t i = 0; i < leave.size(); i++) saturated |= leave[i] > 0 && b.loads[i].busy >= kSaturated;
    b.judge->measure(now, static_cast<double>(answers - b.lastAnswers) * 1e9 / elapsed, total, open, leave, saturated);
    const bool idle = open == 0 || (answers == b.lastAnswers && run->threads->resting());
    b.lastAnswers = answers;
    for (size_t i = 0; i < run->ios.size(); i++)
      if (leave[i] >= 0) run->ios[i]->movesAsked.store(leave[i], std::memory_order_relaxed);
    b.quietMeasures = idle ? b.quietMeasures + 1 : 0;
    if (b.quietMeasures >= 2) {
      b.resting = true;
      return;
    }
    balanceLater(run);
  });
}

}  // namespace

void startBalancer(const std::shared_ptr<ServeRun>& run) {
  const size_t n = run->ios.size();
  if (n < 2) return;
  BalancerState& b = run->balancer;
  b.on = true;
  b.loads.resize(n);
  b.lastCpu.assign(n, -1);
  b.lastWait.assign(n, -1);
  b.lastRunner.assign(n, 0);
  b.timer = std::make_unique<asio::steady_timer>(run->ios[0]->ioc);
  b.judge = std::make_unique<MoveJudge>(n);
  asio::post(run->ios[0]->ioc, [run] { balanceLater(run); });
  // Held weakly: the run holds the threads, which hold this.
  IoThread* first = run->ios[0].get();
  run->threads->onWake([first, weak = std::weak_ptr<ServeRun>(run)] {
    asio::post(first->ioc, [weak] {
      if (auto r = weak.lock()) wakeBalancer(r);
    });
  });
}

void wakeBalancer(const std::shared_ptr<ServeRun>& run) {
  BalancerState& b = run->balancer;
  if (!b.resting || run->closing) return;
  b.resting = false;
  b.quietMeasures = 0;
  // The rest is left out of the next measure, which covers the same stretch of the run's
  // work as it would have had the measures gone on.
  b.lastMeasureNs = monoNow();
  balanceLater(run);
}

void stopBalancer(ServeRun& run) {
  if (run.balancer.timer) run.balancer.timer->cancel();
  run.balancer.setSending(0);
}

// A loop whose thread is stuck in a step, with no spare to take it over, gets no new
// connections while another can have them.
size_t placeNext(ServeRun& run) {
  BalancerState& b = run.balancer;
  const size_t n = run.ios.size();
  size_t i = b.nextInTurn++ % n;
  if (b.on) {
    const int back = b.judge->placeBack();
    double perConn = placingPerConn(b.busyPerConn, b.servedPerConn);
    if (run.ssl) perConn = std::max(perConn, kTlsPlacedAtLeast);
    i = back >= 0 ? static_cast<size_t>(back) : placeConnection(b.loads, perConn);
  }
  for (size_t k = 0; k < n && run.ios[i]->stuck.load(std::memory_order_relaxed); k++) i = (i + 1) % n;
  if (b.on) {
    b.loads[i].placed++;
    b.judge->placed(i);
  }
  return i;
}

}  // namespace platform::http::internal
