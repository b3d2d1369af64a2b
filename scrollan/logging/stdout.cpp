// Console output: whole lines to standard output, each in one write.
#include <cstddef>
#include <mutex>

#include "platform/os/console.hpp"
#include "scrollan/logging/internal.hpp"

namespace scrollan::logging {

namespace {

// A pipe or a socket keeps only writes of up to PIPE_BUF (at least 4096) bytes whole: a
// longer line can be split by another thread's line. Long lines therefore always take
// turns, and on a pipe or socket every line does, since a short line could land inside a
// long one there; the system serialises those writes anyway. Regular files, terminals and
// /dev/null keep a short write whole and take no lock.
constexpr size_t kWholeWrite = 4096;
std::mutex consoleMutex;

}  // namespace

void writeStdout(const char* p, size_t n) {
  if (n > kWholeWrite || platform::os::StdoutIsStream()) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    platform::os::WriteStdout(p, n);
    return;
  }
  platform::os::WriteStdout(p, n);
}

}  // namespace scrollan::logging
