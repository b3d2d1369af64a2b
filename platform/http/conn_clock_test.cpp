#include "platform/http/internal/conn_clock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace platform::http::internal {
namespace {

using TimeUp = ConnClock::TimeUp;

// Limits in plain numbers: the clock treats them as nanoseconds, the cases as ticks.
struct Limits {
  int64_t readHeader, read, write, idle, writeStall, bodyStall;
};

void setLimits(ServeRun& r, const Limits& l) {
  r.readHeaderNs = l.readHeader;
  r.readNs = l.read;
  r.writeNs = l.write;
  r.idleNs = l.idle;
  r.writeStallNs = l.writeStall;
  r.bodyStallNs = l.bodyStall;
}

// One look of the sweeper, after what the connection did before it.
struct Look {
  std::function<void(ConnClock&)> before;  // may be empty
  int64_t now;
  uint64_t taken;
  TimeUp want;
};

struct Case {
  std::string name;
  Limits limits;
  std::vector<Look> looks;
};

void noop(ConnClock&) {}

// A clock that reads t.
auto at(int64_t t) {
  return [t] { return t; };
}

TEST(ConnClock, CheckTimeFromACaseTable) {
  const TimeUp no = TimeUp::kNo, reading = TimeUp::kReading, writing = TimeUp::kWriting;
  std::vector<Case> cases;
  cases.push_back({"no limits, nothing ever ends", Limits{0, 0, 0, 0, 0, 0},
                   {{[](ConnClock& c) { c.requestStarts(0); }, 1'000'000, 0, no},
                    {[](ConnClock& c) { c.headDone(at(5)); }, 2'000'000, 0, no},
                    {[](ConnClock& c) { c.stallStarts(10); }, 3'000'000, 0, no}}});
  cases.push_back({"a head is read by the sooner of its two limits", Limits{30, 50, 0, 0, 0, 0},
                   {{[](ConnClock& c) { c.requestStarts(100); }, 129, 0, no}, {noop, 130, 0, reading}}});
  cases.push_back({"the read limit alone bounds a head", Limits{0, 50, 0, 0, 0, 0},
                   {{[](ConnClock& c) { c.requestStarts(100); }, 149, 0, no}, {noop, 150, 0, reading}}});
  cases.push_back({"a body's read deadline runs from the request's first byte", Limits{30, 50, 0, 0, 0, 0},
                   {{[](ConnClock& c) {
                      c.requestStarts(100);
                      c.serveStarts(at(120));  // told of its start: it is not restarted
                      c.headDone(at(120));
                    },
                     149, 0, no},
                    {noop, 150, 0, reading}}});
  cases.push_back({"a request nobody told of starts when served", Limits{10, 0, 0, 0, 0, 0},
                   {{[](ConnClock& c) { c.serveStarts(at(200)); }, 209, 0, no}, {noop, 210, 0, reading}}});
  cases.push_back({"the answer's deadline runs from the end of the head, and comes first",
                   Limits{0, 100, 20, 0, 0, 0},
                   {{[](ConnClock& c) {
                      c.requestStarts(0);
                      c.headDone(at(10));
                    },
                     29, 0, no},
                    {noop, 30, 0, writing},
                    {noop, 200, 0, writing}}});
  cases.push_back({"the idle limit times a later wait", Limits{10, 0, 0, 40, 0, 0},
                   {{[](ConnClock& c) { c.idleWaitStarts(at(100), false); }, 139, 0, no}, {noop, 140, 0, reading}}});
  cases.push_back({"a new connection's first wait is its head's", Limits{10, 0, 0, 40, 0, 0},
                   {{[](ConnClock& c) { c.idleWaitStarts(at(100), true); }, 109, 0, no}, {noop, 110, 0, reading}}});
  cases.push_back({"no idle limit: a later wait has no end", Limits{10, 0, 0, 0, 0, 0},
                   {{[](ConnClock& c) { c.idleWaitStarts(at(100), false); }, 1'000'000, 0, no}}});
  cases.push_back({"the handshake is timed as a read", Limits{0, 0, 0, 0, 0, 0},
                   {{[](ConnClock& c) { c.handshakeStarts(at(5)); }, 1'000'000, 0, no}}});
  cases.push_back({"a stalled client that takes nothing sees the limit out", Limits{0, 0, 0, 0, 50, 0},
                   {{[](ConnClock& c) { c.stallStarts(100); }, 120, 0, no}, {noop, 149, 0, no}, {noop, 150, 0, writing}}});
  cases.push_back({"each byte taken starts the stall limit over", Limits{0, 0, 0, 0, 50, 0},
                   {{[](ConnClock& c) { c.stallStarts(100); }, 140, 1000, no},  // the first look counts as a move
                    {noop, 189, 1000, no},   // a limit from the start of the wait would be out
                    {noop, 189, 2000, no},   // moved: the limit runs from 189
                    {noop, 238, 2000, no},
                    {noop, 239, 2000, writing}}});
  cases.push_back({"a wait that ended is no stall", Limits{0, 0, 0, 0, 50, 0},
                   {{[](ConnClock& c) {
                      c.stallStarts(100);
                      c.stallEnds();
                    },
                     1000, 7, no},
                    {noop, 2000, 7, no}}});
  cases.push_back({"a stall ends the connection before its read deadline would", Limits{0, 1000, 0, 0, 50, 0},
                   {{[](ConnClock& c) {
                      c.requestStarts(0);
                      c.headDone(at(0));
                      c.stallStarts(10);
                    },
                     60, 0, writing}}});
  cases.push_back({"a body wait is under the body stall limit, and its end puts the deadline back",
                   Limits{0, 1000, 0, 0, 0, 30},
                   {{[](ConnClock& c) {
                      c.requestStarts(0);
                      c.headDone(at(0));
                      (void)c.bodyWaitStarts(at(100));
                    },
                     129, 0, no},
                    {noop, 130, 0, reading},
                    {[](ConnClock& c) { c.bodyWaitEnds(1000); }, 999, 0, no},
                    {noop, 1000, 0, reading}}});
  cases.push_back({"a body stall later than the read deadline leaves it", Limits{0, 50, 0, 0, 0, 500},
                   {{[](ConnClock& c) {
                      c.requestStarts(0);
                      c.headDone(at(0));
                      EXPECT_EQ(c.bodyWaitStarts(at(10)), 50);
                    },
                     50, 0, reading}}});
  cases.push_back({"skipping an unread body is timed as the next head", Limits{20, 0, 0, 0, 0, 0},
                   {{[](ConnClock& c) {
                      c.requestStarts(0);
                      c.headDone(at(0));  // no read limit: no deadline for the body
                      c.drainStarts(at(100));
                    },
                     119, 0, no},
                    {noop, 120, 0, reading}}});
  cases.push_back({"expired: no deadline and no stall is left", Limits{10, 10, 10, 10, 10, 10},
                   {{[](ConnClock& c) {
                      c.requestStarts(0);
                      c.headDone(at(0));
                      c.stallStarts(0);
                      c.expire();
                    },
                     1'000'000, 0, no}}});
  cases.push_back({"cleared deadlines: a taken-over connection keeps its own time", Limits{10, 10, 10, 10, 0, 0},
                   {{[](ConnClock& c) {
                      c.requestStarts(0);
                      c.headDone(at(0));
                      c.clearDeadlines();
                    },
                     1'000'000, 0, no}}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRun run;
    setLimits(run, c.limits);
    ConnClock clock(run);
    for (size_t i = 0; i < c.looks.size(); i++) {
      SCOPED_TRACE("look " + std::to_string(i));
      if (c.looks[i].before) c.looks[i].before(clock);
      EXPECT_EQ(clock.checkTime(c.looks[i].now, c.looks[i].taken), c.looks[i].want);
    }
  }
}

TEST(ConnClock, HeadDeadlineIsTheSoonerOfItsLimits) {
  struct HeadCase {
    int64_t readHeader, read, start, want;
  };
  const HeadCase cases[] = {{0, 0, 100, 0}, {30, 0, 100, 130}, {0, 30, 100, 130}, {30, 20, 100, 120}, {20, 30, 100, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "header " << c.readHeader << " read " << c.read);
    ServeRun run;
    setLimits(run, Limits{c.readHeader, c.read, 0, 0, 0, 0});
    EXPECT_EQ(ConnClock(run).headDeadline(c.start), c.want);
  }
}

// The clock is read only where a limit needs the time: a read per request is a cost.
TEST(ConnClock, ReadsTheClockOnlyWhereALimitNeedsIt) {
  int reads = 0;
  auto counted = [&reads] {
    reads++;
    return int64_t{100};
  };
  ServeRun run;  // no limits
  ConnClock clock(run);
  clock.handshakeStarts(counted);
  clock.idleWaitStarts(counted, false);
  clock.headDone(counted);
  EXPECT_EQ(clock.bodyWaitStarts(counted), 0);
  clock.requestStarts(5);
  clock.serveStarts(counted);  // told of its start already
  EXPECT_EQ(reads, 0);
  clock.drainStarts(counted);  // no deadline yet: the next head's is worked out
  EXPECT_EQ(reads, 1);

  run.writeNs = 10;
  run.idleNs = 10;
  clock.headDone(counted);
  clock.idleWaitStarts(counted, false);
  clock.serveStarts(counted);  // nobody told of this one's start
  EXPECT_EQ(reads, 4);
}

TEST(ConnClock, IdleSinceIsNeverZeroOnceMarked) {
  ServeRun run;
  ConnClock clock(run);
  EXPECT_EQ(clock.idleAt(), 0);
  clock.markIdle(0);  // a clock at its very start still marks the wait
  EXPECT_EQ(clock.idleAt(), 1);
  clock.markIdle(500);
  EXPECT_EQ(clock.idleAt(), 500);
  clock.clearIdle();
  EXPECT_EQ(clock.idleAt(), 0);
}

TEST(ConnClock, StallIsTrackedOnlyUnderALimit) {
  ServeRun run;
  ConnClock clock(run);
  clock.stallStarts(10);
  EXPECT_FALSE(clock.waitingForRoom());
  run.writeStallNs = 5;
  clock.stallStarts(10);
  EXPECT_TRUE(clock.waitingForRoom());
  clock.stallEnds();
  EXPECT_FALSE(clock.waitingForRoom());
}

}  // namespace
}  // namespace platform::http::internal
