// Child processes for the end-to-end tests: a long-running server whose output is read line
// by line, and short client runs (curl, openssl) whose output is collected whole. Every child
// is started with posix_spawn, and every wait is bounded so that a wedged child fails the
// test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Environment changes for a child: a value sets the variable, nullopt removes it; all other
// variables are inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs argv[0] (looked up on PATH) to completion with stdin from /dev/null; kills it after
// limit.
RunResult Run(const std::vector<std::string>& argv, const EnvChanges& env = {}, const std::string& cwd = "",
              std::chrono::seconds limit = std::chrono::seconds(30));

// A child whose standard output and standard error are pipes read by the test. A thread of
// its own empties both pipes as soon as anything arrives, so that the child never blocks on
// a full pipe while the test is busy elsewhere.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& cwd);
  ~Process();  // ends the child (SIGKILL) if it still runs, and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return _pid; }

  // The next line of standard output without its line feed; nullopt at end of output or
  // when no line arrives within limit.
  std::optional<std::string> ReadLine(std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits for the child to exit (at most limit, then kills it) and returns its status
  // (128 + signal if killed). Reading what is left of the output stays possible after.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20));
  // Ends the child with SIGTERM, reaps it, and returns every standard-output line not read
  // yet. Lines a child wrote before the signal are all there: the pipe holds them.
  std::vector<std::string> StopAndDrain();
  // True while the child has not exited (reaps it when it has).
  bool Running();
  // Everything the child has written to standard error so far (all of it once it has
  // exited and the pipe has ended).
  std::string Stderr();

 private:
  void readLoop();
  void waitEof();

  pid_t _pid = -1;
  int _status = -1;
  int _out = -1;
  int _err = -1;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::string _outBuf;
  std::string _errBuf;
  bool _eof = false;  // both pipes have ended
  std::thread _reader;
};

}  // namespace e2e
