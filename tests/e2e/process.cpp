/*
 * Starts child programs with their output on pipes and collects what they write, in two ways that
 * share spawn. Run reads both pipes on the calling thread until they end or time runs out, then
 * reaps the child. A Process hands the pipes to a reader thread, which fills two buffers under
 * _mutex and signals _changed; the calling side takes text from those buffers. _pid and _status
 * are touched only by the calling side and have no lock, so one thread should drive a Process.
 */
#include "tests/e2e/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Inherited entries named in changes are dropped first, so a changed variable appears once with
// its new value. An empty string still sets the variable, to nothing; only nullopt leaves it out.
std::vector<std::string> buildEnv(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into texts, which must stay alive and unmodified until the spawn call returns.
// The closing nullptr is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts argv with stdin from /dev/null and stdout/stderr into fresh pipes.
pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& changes, const std::string& cwd, int& outFd,
            int& errFd) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of other children; a stray copy of a write end would hold
  // back the end of output. The dup2 copies on 1 and 2 don't carry the flag, so they survive the
  // exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> args = argv;
  std::vector<std::string> env = buildEnv(changes);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, which is why rc goes to strerror instead of
  // errno.
  const int rc = ::posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  outFd = out[0];
  errFd = err[0];
  return pid;
}

// Moves whatever is readable from the two pipes into their buffers, waiting at most
// timeoutMs for something to happen.
void pump(int outFd, int errFd, std::string& outBuf, std::string& errBuf, bool& outEof, bool& errEof,
          int timeoutMs) {
  pollfd fds[2];
  nfds_t n = 0;
  int* which[2];
  std::string* bufs[2];
  bool* eofs[2];
  // Only pipes still open take a slot, so standard error moves to slot 0 once standard output has
  // ended; the parallel arrays map a slot back to its buffer and flag.
  if (!outEof) {
    fds[n] = {outFd, POLLIN, 0};
    bufs[n] = &outBuf, eofs[n] = &outEof, which[n] = &outFd, ++n;
  }
  if (!errEof) {
    fds[n] = {errFd, POLLIN, 0};
    bufs[n] = &errBuf, eofs[n] = &errEof, which[n] = &errFd, ++n;
  }
  if (n == 0) {
    ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return;
  }
  if (::poll(fds, n, timeoutMs) <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    // A hang-up also sets revents, though only POLLIN was asked for; the read then returns 0 and
    // marks the end.
    if (fds[i].revents == 0) continue;
    char buf[8192];
    const ssize_t got = ::read(*which[i], buf, sizeof buf);
    if (got > 0) {
      bufs[i]->append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      *eofs[i] = true;
    }
  }
}

// Caps each wait at 100 ms: 250 ms left gives 100, 40 gives 40, and a passed deadline gives 0,
// never a negative value, which poll would take as forever.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& cwd,
              std::chrono::seconds limit) {
  RunResult r;
  int outFd = -1, errFd = -1;
  const pid_t pid = spawn(argv, env, cwd, outFd, errFd);
  bool outEof = false, errEof = false;
  const auto deadline = Clock::now() + limit;
  while (!(outEof && errEof) && Clock::now() < deadline) {
    pump(outFd, errFd, r.out, r.err, outEof, errEof, remainingMs(deadline));
  }
  if (!(outEof && errEof)) {
    r.timedOut = true;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(outFd);
  ::close(errFd);
  r.status = decodeStatus(status);
  return r;
}

Process::Process(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& cwd) {
  _pid = spawn(argv, env, cwd, _out, _err);
  // Started last, because readLoop uses _out and _err as soon as it runs.
  _reader = std::thread([this] { readLoop(); });
}

Process::~Process() {
  // _pid is -1 once the child has been reaped, so a number the system may have reused is never
  // signalled.
  if (_pid > 0) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  // The child is gone, so both pipes end and the reader returns.
  _reader.join();
  ::close(_out);
  ::close(_err);
}

void Process::readLoop() {
  pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
  std::string* bufs[2] = {&_outBuf, &_errBuf};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // Taken only after the read, so callers aren't kept off the buffers while the thread waits
      // for input.
      std::lock_guard lock(_mutex);
      if (got > 0) {
        bufs[i]->append(buf, static_cast<size_t>(got));
      } else {
        // The slot stays in place because the index also picks the buffer.
        fds[i].fd = -1;  // poll ignores it from now on
        --open;
      }
      _changed.notify_all();
    }
  }
  std::lock_guard lock(_mutex);
  _eof = true;
  _changed.notify_all();
}

// The condition is tested before any waiting, so a limit of 0 still returns a buffered line. With
// "a\nbc" buffered the result is "a"; "bc" stays until its line feed arrives, and at end of output
// only StopAndDrain hands it out.
std::optional<std::string> Process::ReadLine(std::chrono::seconds limit) {
  std::unique_lock lock(_mutex);
  std::size_t nl = std::string::npos;
  _changed.wait_for(lock, limit, [&] { return (nl = _outBuf.find('\n')) != std::string::npos || _eof; });
  if (nl == std::string::npos) nl = _outBuf.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = _outBuf.substr(0, nl);
  _outBuf.erase(0, nl + 1);
  return line;
}

bool Process::Running() {
  if (_pid <= 0) return false;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs. A successful call reaps it, so the status
  // must be stored here: it can't be fetched twice.
  if (::waitpid(_pid, &status, WNOHANG) == _pid) {
    _status = decodeStatus(status);
    _pid = -1;
    return false;
  }
  return true;
}

// Polls through Running every 10 ms. If the child was already reaped, the stored status comes back
// at once.
int Process::Wait(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Running()) {
    if (Clock::now() >= deadline) {
      ::kill(_pid, SIGKILL);
      int status = 0;
      ::waitpid(_pid, &status, 0);
      _status = decodeStatus(status);
      _pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return _status;
}

void Process::waitEof() {
  // The child has exited; its pipes end unless it left a process of its own holding them.
  std::unique_lock lock(_mutex);
  _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _eof; });
}

std::vector<std::string> Process::StopAndDrain() {
  if (_pid > 0) {
    ::kill(_pid, SIGTERM);
    Wait();
  }
  // The reader may still be moving bytes after the exit, so draining waits for the end first.
  waitEof();
  std::vector<std::string> lines;
  while (auto line = ReadLine(std::chrono::seconds(0))) lines.push_back(*line);
  // Locked only after the loop, since ReadLine takes the same non-recursive mutex. Text without a
  // final line feed becomes the last element.
  std::lock_guard lock(_mutex);
  if (!_outBuf.empty()) lines.push_back(std::exchange(_outBuf, {}));
  return lines;
}

// Nothing is removed from _errBuf, so each call returns the text from the beginning. waitEof locks
// _mutex itself and so has to come before the lock here.
std::string Process::Stderr() {
  if (!Running()) waitEof();
  std::lock_guard lock(_mutex);
  // AddressSanitizer announces once per process that it sees tasks switch stacks with
  // swapcontext; that line is the sanitizer's, not the program's, so it is left out.
  static constexpr std::string_view kSwitchNotice =
      "WARNING: ASan doesn't fully support makecontext/swapcontext functions";
  std::string out;
  size_t pos = 0;
  while (pos < _errBuf.size()) {
    size_t end = _errBuf.find('\n', pos);
    // end lies past the line feed, so kept lines are copied with it; a last line without one runs
    // to the end of the buffer.
    end = end == std::string::npos ? _errBuf.size() : end + 1;
    std::string_view line(_errBuf.data() + pos, end - pos);
    if (!(line.starts_with("==") && line.find(kSwitchNotice) != std::string_view::npos)) {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

}  // namespace e2e
