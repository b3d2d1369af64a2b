// Usable CPUs on Windows: the process's affinity mask (one processor group).
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "platform/os/cpus.hpp"

namespace platform::os {

unsigned UsableCpus() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

ThreadCpuClock ThreadCpuClock::Current() {
  // GetCurrentThread is a stand-in that means whichever thread uses it: another thread needs
  // a real handle.
  HANDLE h = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, THREAD_QUERY_LIMITED_INFORMATION,
                       FALSE, 0))
    return ThreadCpuClock(0, false);
  return ThreadCpuClock(reinterpret_cast<intptr_t>(h), true);
}

ThreadCpuClock::~ThreadCpuClock() {
  if (ok_) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

int64_t ThreadCpuClock::Used() const {
  FILETIME created, exited, kernel, user;
  if (!ok_ || !GetThreadTimes(reinterpret_cast<HANDLE>(h_), &created, &exited, &kernel, &user)) return -1;
  auto ticks = [](const FILETIME& f) {
    return static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) * 100;
}

// Windows keeps no figure of a thread's time waiting for a processor.
int64_t ThreadCpuClock::Waited() const { return -1; }

int ThreadCpuClock::Asleep() const { return -1; }

}  // namespace platform::os
