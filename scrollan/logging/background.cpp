// The library's background thread: the work that follows a rotation (compression, then
// pruning) runs here, never on a logging thread, and the end of the process waits for it.
#include "scrollan/logging/background.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "scrollan/logging/backup.hpp"
#include "scrollan/logging/internal.hpp"

namespace scrollan::logging {

namespace {

// One thread, started on first use, runs the after-rotation work in order: a pruning pass
// never races the compression of an earlier backup, and rotations never wait for either.
// The work of one log file is a pass over its directory, so the queue holds at most one
// waiting pass per log file however fast rotations come, and a pass also picks up what an
// earlier run left undone.
struct Job {
  std::string key;  // the log file's path; empty for a plain task
  std::function<void()> run;
  std::chrono::milliseconds finishWait{0};
};

struct Background {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable progress;
  std::deque<Job> queue;
  const Job* running = nullptr;
  bool started = false;
};

Background& background() {
  // Never destroyed: the thread may still be working while the process exits.
  static Background* b = new Background;
  return *b;
}

void backgroundLoop(Background* b) {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(b->mu);
      b->work.wait(lk, [b] { return !b->queue.empty(); });
      job = std::move(b->queue.front());
      b->queue.pop_front();
      b->running = &job;
    }
    catchError([&] { job.run(); });
    {
      std::lock_guard lk(b->mu);
      b->running = nullptr;
    }
    b->progress.notify_all();
  }
}

bool pending(const Background& b, const std::string& key) {
  if (b.running != nullptr && (key.empty() || b.running->key == key)) return true;
  return std::any_of(b.queue.begin(), b.queue.end(), [&](const Job& j) { return key.empty() || j.key == key; });
}

void finishAtExit() {
  Background& b = background();
  std::unique_lock lk(b.mu);
  std::chrono::milliseconds wait{0};
  for (const Job& j : b.queue) wait = std::max(wait, j.finishWait);
  if (b.running != nullptr) wait = std::max(wait, b.running->finishWait);
  b.progress.wait_for(lk, wait, [&] { return !pending(b, ""); });
}

// Called with b.mu held.
void enqueue(Background& b, Job job) {
  if (!job.key.empty()) {
    for (Job& j : b.queue) {
      if (j.key == job.key) {
        // A pass not yet begun sees the directory as it will be: one is enough.
        j = std::move(job);
        return;
      }
    }
  }
  b.queue.push_back(std::move(job));
  if (!b.started) {
    try {
      std::thread(backgroundLoop, &b).detach();
      b.started = true;
      std::atexit(finishAtExit);
    } catch (const std::system_error&) {
      // No thread now: the work waits in the queue for the next rotation to try again.
      return;
    }
  }
  b.work.notify_one();
}

}  // namespace

void runInBackground(std::function<void()> f) {
  Background& b = background();
  std::lock_guard lk(b.mu);
  enqueue(b, Job{"", std::move(f), {}});
}

void runPassInBackground(std::string key, std::function<void()> pass, std::chrono::milliseconds finishWait) {
  Background& b = background();
  std::lock_guard lk(b.mu);
  enqueue(b, Job{std::move(key), std::move(pass), finishWait});
}

bool waitForPasses(const std::string& key, std::chrono::milliseconds limit) {
  Background& b = background();
  std::unique_lock lk(b.mu);
  return b.progress.wait_for(lk, limit, [&] { return !pending(b, key); });
}

void queueAfterRotation(const std::string& dir, const std::string& fileName, bool gzip, int keep,
                        std::chrono::milliseconds finishWait) {
  if (!gzip && keep <= 0) return;
  runPassInBackground(joinPath(dir, fileName),
                      [dir, fileName, gzip, keep] {
                        if (gzip) compressWaiting(dir, fileName);
                        if (keep > 0) maxbuckup(dir, fileName, keep);
                      },
                      finishWait);
}

bool finishAfterRotation(const std::string& dir, const std::string& fileName, std::chrono::milliseconds limit) {
  return waitForPasses(joinPath(dir, fileName), limit);
}

}  // namespace scrollan::logging
