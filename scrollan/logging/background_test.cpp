// The background thread on its own: the order of its work, one waiting pass per log file,
// waiting for a file's passes, a fault in a task, and the wait at the end of the process.
#include "scrollan/logging/background.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/os/testing.hpp"
#include "platform/os/wait_testing.hpp"
#include "scrollan/logging/file_test_util.hpp"

namespace scrollan::logging {
namespace {

using namespace testutil;
using std::chrono::milliseconds;

// Holds the background thread inside a task until opened, so that what is queued behind it
// is seen waiting.
class Gate {
 public:
  void pass() {
    std::unique_lock lk(m_);
    reached_ = true;
    cv_.notify_all();
    platform::os::testing::WaitFor(cv_, lk, "the test to open the gate", [this] { return open_; });
  }
  bool reached() {
    std::lock_guard lk(m_);
    return reached_;
  }
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

// What the tasks ran, in order.
class Record {
 public:
  std::function<void()> task(const std::string& name) {
    return [this, name] {
      std::lock_guard lk(m_);
      ran_.push_back(name);
    };
  }
  std::vector<std::string> ran() {
    std::lock_guard lk(m_);
    return ran_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> ran_;
};

TEST(LogFileBackground, PassesOfOneFileWaitAsOneInTheirPlace) {
  auto gate = std::make_shared<Gate>();
  auto rec = std::make_shared<Record>();
  runInBackground([gate] { gate->pass(); });
  ASSERT_TRUE(waitFor([&] { return gate->reached(); }));
  for (int i = 0; i < 4; ++i) runPassInBackground("dir/a.log", rec->task("a" + std::to_string(i)), milliseconds(0));
  runPassInBackground("dir/b.log", rec->task("b0"), milliseconds(0));
  // Plain tasks are never merged.
  runInBackground(rec->task("plain1"));
  runInBackground(rec->task("plain2"));
  // The newest pass of a file that has not begun replaces the waiting one, in its place.
  runPassInBackground("dir/a.log", rec->task("a4"), milliseconds(0));
  EXPECT_FALSE(waitForPasses("dir/a.log", milliseconds(0)));
  gate->open();
  ASSERT_TRUE(drainBackground());
  EXPECT_EQ(rec->ran(), (std::vector<std::string>{"a4", "b0", "plain1", "plain2"}));
}

TEST(LogFileBackground, WaitingForAFileWaitsForItsRunningPassOnly) {
  auto gate = std::make_shared<Gate>();
  runPassInBackground("dir/a.log", [gate] { gate->pass(); }, milliseconds(0));
  ASSERT_TRUE(waitFor([&] { return gate->reached(); }));
  // Begun, not finished: still pending, and the wait gives up at its limit.
  EXPECT_FALSE(waitForPasses("dir/a.log", milliseconds(50)));
  EXPECT_TRUE(waitForPasses("dir/b.log", milliseconds(0)));
  gate->open();
  EXPECT_TRUE(waitForPasses("dir/a.log", std::chrono::seconds(10)));
}

TEST(LogFileBackground, AFaultEndsItsTaskOnlyAndLeavesATrace) {
  auto rec = std::make_shared<Record>();
  StdoutCapture out;
  runInBackground([] { throw std::runtime_error("a fault in the background"); });
  runInBackground(rec->task("after"));
  ASSERT_TRUE(drainBackground());
  EXPECT_EQ(rec->ran(), std::vector<std::string>{"after"});
  EXPECT_FALSE(out.Take().empty());
}

// The child side of the test below, run in a process of its own: queues one pass that
// sleeps and then leaves a mark, and ends normally at once.
TEST(LogFileBackgroundChild, QueuesAPassThenExits) {
  const char* dir = std::getenv("SCROLLAN_BG_CHILD_DIR");
  const char* sleepMs = std::getenv("SCROLLAN_BG_CHILD_SLEEP_MS");
  const char* waitMs = std::getenv("SCROLLAN_BG_CHILD_WAIT_MS");
  if (dir == nullptr || sleepMs == nullptr || waitMs == nullptr) GTEST_SKIP() << "run by the parent test only";
  std::string mark = std::string(dir) + "/done";
  milliseconds sleep(std::atoi(sleepMs));
  runPassInBackground(
      mark,
      [mark, sleep] {
        std::this_thread::sleep_for(sleep);
        std::ofstream(mark) << "done";
      },
      milliseconds(std::atoi(waitMs)));
  std::exit(0);
}

// The end of the process waits for a queued pass, but no longer than the pass allows.
TEST(LogFileBackground, ProcessEndWaitsForAPassUpToItsLimit) {
  if (!platform::os::testing::CanSpawnSelf()) GTEST_SKIP() << "no child processes on this system yet";
  struct Case {
    int sleepMs;
    int waitMs;
    bool done;
  };
  const Case cases[] = {{300, 60000, true}, {60000, 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sleepMs);
    TempDir dir;
    int64_t pid = platform::os::testing::SpawnSelf(
        {"--gtest_filter=LogFileBackgroundChild.QueuesAPassThenExits"},
        {"SCROLLAN_BG_CHILD_DIR=" + dir.path(), "SCROLLAN_BG_CHILD_SLEEP_MS=" + std::to_string(c.sleepMs),
         "SCROLLAN_BG_CHILD_WAIT_MS=" + std::to_string(c.waitMs)});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(platform::os::testing::WaitChild(pid), 0);
    EXPECT_EQ(isFileExist(dir / "done"), c.done);
  }
}

}  // namespace
}  // namespace scrollan::logging
