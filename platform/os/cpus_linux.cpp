// Usable CPUs on Linux: the affinity mask, and the cgroup CPU quota (v2 cpu.max at every
// level up from the process's group, or v1 cpu.cfs_quota_us).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>

#include "platform/os/cpus.hpp"

namespace platform::os {
namespace {

unsigned affinityCpus() {
  // The mask is sized for the machine's possible CPUs, which may exceed CPU_SETSIZE.
  for (size_t n = 1024; n <= (1u << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      int c = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return c > 0 ? static_cast<unsigned>(c) : 1u;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// CPUs' worth of time in a quota of quota microseconds per period; 0 for none.
unsigned fromQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::max<long long>(1, (quota + period - 1) / period));
}

// The tightest cpu.max from the group's directory up to the hierarchy's root.
unsigned cgroup2Cpus(const std::string& group) {
  unsigned best = 0;
  std::string dir = group;
  for (;;) {
    std::ifstream f("/sys/fs/cgroup" + dir + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (f >> quota >> period && quota != "max") {
      unsigned c = fromQuota(std::atoll(quota.c_str()), period);
      if (c > 0 && (best == 0 || c < best)) best = c;
    }
    if (dir.empty() || dir == "/") break;
    size_t slash = dir.rfind('/');
    dir.resize(slash == std::string::npos ? 0 : slash);
  }
  return best;
}

unsigned cgroup1Cpus(const std::string& group) {
  for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
    for (const std::string& dir : {std::string(mount) + group, std::string(mount)}) {
      std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
      long long quota = 0, period = 0;
      if (q >> quota && p >> period) return fromQuota(quota, period);
    }
  }
  return 0;
}

unsigned quotaCpus() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  unsigned best = 0;
  while (std::getline(f, line)) {
    // "hierarchy-id:controllers:path"; v2 is "0::path".
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    unsigned c = 0;
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      c = cgroup2Cpus(path);
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      c = cgroup1Cpus(path);
    }
    if (c > 0 && (best == 0 || c < best)) best = c;
  }
  return best;
}

}  // namespace

unsigned UsableCpus() {
  unsigned n = affinityCpus();
  unsigned q = quotaCpus();
  return q > 0 ? std::min(n, q) : n;
}

ThreadCpuClock ThreadCpuClock::Current() {
  // The statistics are opened once, here, rather than at each reading: a server out of
  // descriptors closes idle connections to free one for accept, and a reading that opened a
  // file could take it first.
  const std::string task = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid));
  const intptr_t stats = ::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
  const intptr_t state = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  clockid_t id;
  if (pthread_getcpuclockid(pthread_self(), &id) != 0) return ThreadCpuClock(0, false, stats, state);
  return ThreadCpuClock(static_cast<intptr_t>(id), true, stats, state);
}

ThreadCpuClock::~ThreadCpuClock() {
  if (stats_ >= 0) ::close(static_cast<int>(stats_));
  if (state_ >= 0) ::close(static_cast<int>(state_));
}

namespace {

// Reads a thread's figures held open at fd into buf, as a string; false when it cannot. A read
// from the start makes the kernel write them afresh.
template <size_t N>
bool readFigures(intptr_t fd, char (&buf)[N]) {
  if (fd < 0) return false;
  const ssize_t n = ::pread(static_cast<int>(fd), buf, N - 1, 0);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

}  // namespace

// The state is the field after the command name, which is in parentheses and may hold
// anything, ')' included: it follows the last ')'.
int ThreadCpuClock::Asleep() const {
  char buf[512];
  if (!readFigures(state_, buf)) return -1;
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] != ' ') return -1;
  switch (close[2]) {
    case 'R':
      return 0;
    case 'S':
    case 'D':
      return 1;
    default:
      return -1;
  }
}

int64_t ThreadCpuClock::Used() const {
  timespec ts;
  if (!ok_ || clock_gettime(static_cast<clockid_t>(h_), &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The scheduler's statistics of the thread: time run, time waited on a run queue, turns.
int64_t ThreadCpuClock::Waited() const {
  char buf[128];
  if (!readFigures(stats_, buf)) return -1;
  unsigned long long run = 0, wait = 0;
  if (std::sscanf(buf, "%llu %llu", &run, &wait) != 2) return -1;
  // A kernel that keeps no statistics shows zeros for a thread that has surely run.
  if (run == 0) return -1;
  return static_cast<int64_t>(wait);
}

}  // namespace platform::os
