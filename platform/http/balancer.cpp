// The balancer of a serving run, on its first loop: every kBalanceEveryNs it reads how busy
// each loop's thread was and sets how many connections each should ask to move, and between
// measures it names the loop each new connection goes to. balance.cpp holds the rules it
// applies; this file measures and acts on them.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "platform/http/internal/balance.hpp"
#include "platform/http/internal/conn_clock.hpp"
#include "platform/http/internal/run.hpp"

namespace platform::http::internal {

// A loop whose thread is stuck in a step, with no spare to take it over, gets no new
// connections while another can have them.
size_t nextThread(ServeRun& run) {
  const size_t n = run.ios.size();
  size_t i = run.nextInTurn++ % n;
  if (run.balancing) {
    const int back = run.judge->placeBack();
    i = back >= 0 ? static_cast<size_t>(back) : internal::placeConnection(run.loads, run.perConn);
  }
  for (size_t k = 0; k < n && run.ios[i]->stuck.load(std::memory_order_relaxed); k++) i = (i + 1) % n;
  if (run.balancing) {
    run.loads[i].placed++;
    run.judge->placed(i);
  }
  return i;
}

// Every kBalanceEveryNs on ios[0]: how busy each thread was since the last time, and how many
// connections the busy ones should let go.
void balance(const std::shared_ptr<ServeRun>& run) {
  run->balancer->expires_after(std::chrono::nanoseconds(internal::kBalanceEveryNs));
  run->balancer->async_wait([run](error_code ec) {
    if (ec || run->closing) return;
    const int64_t now = internal::monoNow();
    const double elapsed = static_cast<double>(now - run->lastMeasure);
    const bool first = run->lastMeasure == 0;
    run->lastMeasure = now;
    double total = 0;
    uint64_t answers = 0;
    for (size_t i = 0; i < run->ios.size(); i++) {
      IoThread& io = *run->ios[i];
      int64_t cpu, wait;
      uint64_t runner;
      run->threads->clockOf(i, cpu, wait, runner);
      const bool sameRunner = runner == run->lastRunner[i];
      run->lastRunner[i] = runner;
      if (cpu < 0 && runner == 0) {
        // Without every thread's figure the connections are dealt out in turn, for good.
        run->balancing = false;
        for (auto& t : run->ios) t->movesAsked.store(0, std::memory_order_relaxed);
        return;
      }
      // Time spent waiting for a processor counts as busy: on a machine shared with other
      // work, a thread given part of a core has more to do than it shows in time used.
      const int64_t waited = wait >= 0 && run->lastWait[i] >= 0 && sameRunner ? wait - run->lastWait[i] : 0;
      run->lastWait[i] = wait;
      ThreadLoad& l = run->loads[i];
      // A loop that changed threads since the last measure keeps its last figure: the two
      // threads' clocks do not compare. A stuck one has no time to spare.
      if (io.stuck.load(std::memory_order_relaxed))
        l.busy = 1.0;
      else if (!first && run->lastCpu[i] >= 0 && cpu >= 0 && sameRunner)
        l.busy = std::clamp(static_cast<double>(cpu - run->lastCpu[i] + waited) / elapsed, 0.0, 1.0);
      l.hot = l.busy > internal::kHotAbove ? l.hot + 1 : 0;
      run->lastCpu[i] = cpu;
      l.placed = 0;
      {
        std::lock_guard g(io.connsMutex);
        l.conns = io.conns.size();
      }
      total += l.busy;
      answers += io.answers.load(std::memory_order_relaxed);
    }
    const int open = run->openConns.load();
    run->perConn = open > 0 ? total / open : 0;
    std::vector<int> leave(run->ios.size());
    for (size_t i = 0; i < run->ios.size(); i++) leave[i] = internal::connectionsToMove(run->loads, i);
    run->judge->measure(now, static_cast<double>(answers - run->lastAnswers) * 1e9 / elapsed, total, open, leave);
    run->lastAnswers = answers;
    for (size_t i = 0; i < run->ios.size(); i++)
      if (leave[i] >= 0) run->ios[i]->movesAsked.store(leave[i], std::memory_order_relaxed);
    balance(run);
  });
}

}  // namespace platform::http::internal
