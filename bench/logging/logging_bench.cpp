// The cost of one request log line through the default logger (format 3, one write per
// line), side by side in one run with:
//   floor  - the same line formatted with snprintf and written with one write(2);
//   spdlog - an equivalent pattern, flushed after every line.
// Each is measured writing to /dev/null and to a file, from 1 and from 2 threads. Rounds
// are interleaved and the median round is kept, so that load from other processes hits
// every contestant alike. Heap allocations per line are counted with a replaced global
// operator new.
//
// The file branch is measured the same way: the default logger writing to a size-rotated
// file, against the floor writing to a file and spdlog's rotating file sink flushed after
// every line. A last run logs with compression on and a small limit, so that rotations
// happen throughout, and prints the latency percentiles of one logging call.
//
// Usage: bench_logging [lines per thread per round, default 200000] [rounds, default 7]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "scrollan/logging/logging.hpp"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace logging = scrollan::logging;

int reportFd = -1;
int floorFd = STDOUT_FILENO;

template <class... A>
void report(const char* fmt, A... a) {
  dprintf(reportFd, fmt, a...);
}

// The floor: what any logger has to do at least for this line (read the clock, split it
// into local calendar fields once a second, format, one write).
void floorLine(int conn) {
  thread_local time_t cachedSec = -1;
  thread_local std::tm tm{};
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cachedSec) {
    localtime_r(&ts.tv_sec, &tm);
    cachedSec = ts.tv_sec;
  }
  char line[256];
  int n = std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d GET /static/index.html?v=%d\n",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, conn);
  [[maybe_unused]] ssize_t r = ::write(floorFd, line, static_cast<size_t>(n));
}

spdlog::logger* peer() {
  static spdlog::logger* l = [] {
    auto* lg = new spdlog::logger("bench", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    lg->set_pattern("%Y/%m/%d %H:%M:%S %v");
    lg->set_level(spdlog::level::debug);
    lg->flush_on(spdlog::level::trace);
    return lg;
  }();
  return l;
}

struct Sample {
  double wallNs = 0;  // per line
  double cpuNs = 0;   // per line, user + system of the whole process
  double allocs = 0;  // per line
};

double cpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Sample runRound(const std::function<void(int)>& line, int threads, int lines) {
  // Threads are started before the clock and the allocation counter are read, so neither
  // their start nor their stacks count against the lines.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  auto body = [&] {
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < lines; ++i) line(i);
  };
  std::vector<std::thread> ts;
  for (int t = 1; t < threads; ++t) ts.emplace_back(body);
  while (ready.load() < threads - 1) std::this_thread::yield();

  uint64_t a0 = allocations.load();
  double c0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  ready.fetch_add(1);
  go = true;
  body();
  for (auto& t : ts) t.join();
  auto t1 = std::chrono::steady_clock::now();
  double c1 = cpuSeconds();
  uint64_t a1 = allocations.load();

  double total = static_cast<double>(threads) * lines;
  Sample s;
  s.wallNs = std::chrono::duration<double, std::nano>(t1 - t0).count() / total;
  s.cpuNs = (c1 - c0) * 1e9 / total;
  s.allocs = static_cast<double>(a1 - a0) / total;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Per-call latencies of line(i) from the given number of threads, in nanoseconds, sorted.
std::vector<double> latencies(const std::function<void(int)>& line, int threads, int lines) {
  std::vector<std::vector<double>> per(static_cast<size_t>(threads));
  for (auto& v : per) v.reserve(static_cast<size_t>(lines));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i) {
        auto a = std::chrono::steady_clock::now();
        line(i);
        auto b = std::chrono::steady_clock::now();
        per[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::nano>(b - a).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

double pct(const std::vector<double>& sorted, double p) {
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

spdlog::logger* rotatingPeer(const std::string& path, size_t maxSize, const char* name) {
  auto* lg = new spdlog::logger(name, std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, maxSize, 3));
  lg->set_pattern("%Y/%m/%d %H:%M:%S %v");
  lg->set_level(spdlog::level::debug);
  lg->flush_on(spdlog::level::trace);
  return lg;
}

// The file branch: the default logger, console off, writing to a size-rotated file.
int fileBranch(int lines, int rounds) {
  std::string dir = "/tmp/bench_logging_files." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // About one rotation per round for each contestant that rotates.
  const int64_t limitMB = 8;
  logging::Logging* q = logging::defaultLogger();
  q->SetConsole(false);
  if (auto err = q->SetRollingFileLoop(dir, "quarn.log", limitMB, logging::MB, 3)) {
    report("cannot open the log file: %s\n", err.Text().c_str());
    return 1;
  }
  spdlog::logger* sp = rotatingPeer(dir + "/spdlog.log", static_cast<size_t>(limitMB) << 20, "rotating");
  std::string floorPath = dir + "/floor.log";
  floorFd = open(floorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (floorFd < 0) {
    report("cannot open %s\n", floorPath.c_str());
    return 1;
  }
  struct Contestant {
    const char* name;
    std::function<void(int)> line;
  };
  const Contestant contestants[] = {
      {"quarn", [](int i) { logging::Debug("GET /static/index.html?v=", i); }},
      {"floor", floorLine},
      {"spdlog", [sp](int i) { sp->debug("GET /static/index.html?v={}", i); }},
  };
  report("\nrotating file, %lld MB limit, 3 backups kept, compression off\n", static_cast<long long>(limitMB));
  report("%-10s %-8s %-7s %10s %10s %12s\n", "dest", "threads", "logger", "wall ns", "cpu ns", "allocs/line");
  for (int threads : {1, 2}) {
    std::vector<double> wall[3], cpu[3], allocs[3];
    for (const Contestant& c : contestants) runRound(c.line, threads, lines / 10 + 1);
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {
        if (k == 1 && ftruncate(floorFd, 0) != 0) return 1;
        Sample s = runRound(contestants[k].line, threads, lines);
        wall[k].push_back(s.wallNs);
        cpu[k].push_back(s.cpuNs);
        allocs[k].push_back(s.allocs);
      }
    }
    for (int k = 0; k < 3; ++k) {
      report("%-10s %-8d %-7s %10.0f %10.0f %12.3f\n", "rotating", threads, contestants[k].name, median(wall[k]),
             median(cpu[k]), median(allocs[k]));
    }
    double w = median(wall[0]), c = median(cpu[0]);
    report("%-10s %-8d ratios (quarn speed / peer speed): vs floor wall %.2f cpu %.2f; vs spdlog wall %.2f cpu %.2f\n",
           "rotating", threads, median(wall[1]) / w, median(cpu[1]) / c, median(wall[2]) / w, median(cpu[2]) / c);
  }
  close(floorFd);
  floorFd = STDOUT_FILENO;

  // Latency while rotating often, compression on: the rotation itself (close, rename,
  // reopen) is the only stall a writer may see.
  const int64_t smallMB = 1;
  q->SetGzipOn(true);
  if (auto err = q->SetRollingFileLoop(dir, "quarn.log", smallMB, logging::MB, 3)) return 1;
  spdlog::logger* spSmall = rotatingPeer(dir + "/spdlog-small.log", static_cast<size_t>(smallMB) << 20, "small");
  const Contestant timed[] = {
      {"quarn", contestants[0].line},
      {"spdlog", [spSmall](int i) { spSmall->debug("GET /static/index.html?v={}", i); }},
  };
  const int latencyLines = std::max(lines, 100000);
  report("\nlatency of one call, %lld MB limit (about %d rotations per run), quarn compressing each backup\n",
         static_cast<long long>(smallMB), static_cast<int>(latencyLines * 46LL / (smallMB << 20)));
  report("%-8s %-7s %9s %9s %9s %9s %10s\n", "threads", "logger", "p50 ns", "p99 ns", "p99.9 ns", "p99.99 ns",
         "max ns");
  for (int threads : {1, 2}) {
    for (const Contestant& c : timed) {
      std::vector<double> v = latencies(c.line, threads, latencyLines / threads);
      report("%-8d %-7s %9.0f %9.0f %9.0f %9.0f %10.0f\n", threads, c.name, pct(v, 0.5), pct(v, 0.99),
             pct(v, 0.999), pct(v, 0.9999), v.back());
    }
  }
  q->CloseFile();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (lines <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [lines per thread per round] [rounds]\n", argv[0]);
    return 2;
  }
  reportFd = dup(STDOUT_FILENO);
  logging::SetFormat(logging::FmtDate | logging::FmtTime);

  struct Contestant {
    const char* name;
    std::function<void(int)> line;
  };
  const Contestant contestants[] = {
      {"quarn", [](int i) { logging::Debug("GET /static/index.html?v=", i); }},
      {"floor", floorLine},
      {"spdlog", [](int i) { peer()->debug("GET /static/index.html?v={}", i); }},
  };

  std::string filePath = "/tmp/bench_logging." + std::to_string(getpid()) + ".log";
  struct Destination {
    const char* name;
    std::string path;
    int flags;
  };
  const Destination destinations[] = {
      {"/dev/null", "/dev/null", O_WRONLY},
      {"file", filePath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND},
  };

  {
    // The counter must see allocations made by the libraries, or its zeros mean nothing.
    uint64_t before = allocations.load();
    std::string probe(100, 'x');
    peer();
    report("allocation counter check: %llu allocations seen for a string and the peer logger\n",
           static_cast<unsigned long long>(allocations.load() - before));
  }
  report("log line: <date> <time> GET /static/index.html?v=<n>; %d lines per thread per round, median of %d rounds\n",
         lines, rounds);
  report("%-10s %-8s %-7s %10s %10s %12s\n", "dest", "threads", "logger", "wall ns", "cpu ns", "allocs/line");
  for (const Destination& d : destinations) {
    int fd = open(d.path.c_str(), d.flags, 0644);
    if (fd < 0) {
      report("cannot open %s\n", d.path.c_str());
      return 1;
    }
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
    for (int threads : {1, 2}) {
      std::vector<double> wall[3], cpu[3], allocs[3];
      // A warm-up round fills the pools and per-thread caches of every contestant.
      for (const Contestant& c : contestants) runRound(c.line, threads, lines / 10 + 1);
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
          if (d.path == filePath && ftruncate(STDOUT_FILENO, 0) != 0) return 1;
          Sample s = runRound(contestants[k].line, threads, lines);
          wall[k].push_back(s.wallNs);
          cpu[k].push_back(s.cpuNs);
          allocs[k].push_back(s.allocs);
        }
        std::fflush(stdout);
      }
      for (int k = 0; k < 3; ++k) {
        report("%-10s %-8d %-7s %10.0f %10.0f %12.3f\n", d.name, threads, contestants[k].name, median(wall[k]),
               median(cpu[k]), median(allocs[k]));
      }
      double w = median(wall[0]), c = median(cpu[0]);
      report("%-10s %-8d ratios (quarn speed / peer speed): vs floor wall %.2f cpu %.2f; vs spdlog wall %.2f cpu %.2f\n",
             d.name, threads, median(wall[1]) / w, median(cpu[1]) / c, median(wall[2]) / w, median(cpu[2]) / c);
    }
    std::fflush(stdout);
    dup2(reportFd, STDOUT_FILENO);
    close(fd);
  }
  unlink(filePath.c_str());
  return fileBranch(lines, rounds);
}
