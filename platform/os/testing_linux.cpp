/*
 * Implements the test helpers mostly as thin wrappers over POSIX calls. Two groups depend on call
 * order. SetFileSizeLimit stores the old limit and signal handler in file-level variables, which
 * RestoreFileSizeLimit puts back. SpawnSelf returns a pid that KillChild may signal and WaitChild
 * then reaps.
 */
#include "platform/os/testing.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace platform::os::testing {

int DupFd(int fd) { return dup(fd); }
int Dup2Fd(int from, int to) { return dup2(from, to); }
int CloseFd(int fd) { return close(fd); }
int PipeFds(int fds[2]) { return pipe(fds); }
long ReadFd(int fd, char* p, unsigned n) { return static_cast<long>(read(fd, p, n)); }
int OpenReadFd(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

void SetTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

namespace {
// Holds one saved state, zeros until SetFileSizeLimit fills it, so a restore belongs after a set,
// and sets do not nest.
rlimit savedLimit;
void (*savedSignal)(int) = SIG_DFL;
}  // namespace

bool SetFileSizeLimit(uint64_t bytes) {
  if (getrlimit(RLIMIT_FSIZE, &savedLimit) != 0) return false;
  // Past the limit the kernel raises SIGXFSZ, which would end the process; ignored, the
  // write fails with EFBIG instead, as a full disk's would with ENOSPC.
  savedSignal = signal(SIGXFSZ, SIG_IGN);
  rlimit small = savedLimit;
  // Only the soft limit changes; with the hard limit kept, the old value can be restored without
  // privilege.
  small.rlim_cur = bytes;
  return setrlimit(RLIMIT_FSIZE, &small) == 0;
}

void RestoreFileSizeLimit() {
  // The limit goes back before the handler, so no write can meet the small limit while SIGXFSZ is
  // again able to end the process.
  setrlimit(RLIMIT_FSIZE, &savedLimit);
  signal(SIGXFSZ, savedSignal);
}

const char* NameTooLongText() { return "File name too long"; }
const char* OpenDirectoryText() { return "Is a directory"; }
const char* PathThroughFileText() { return "Not a directory"; }

bool RunsUnderWine() { return false; }

bool LowPortsNeedPrivilege() { return geteuid() != 0; }

bool OpenFilesCanBeRemoved() { return true; }

bool CanSpawnSelf() { return true; }

int64_t SpawnSelf(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // By convention the program's own path comes first, so args begin at the child's argv[1].
  std::vector<std::string> a{exe};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<std::string> e = env;
  // These arrays point into the strings of a and e, which must stay unchanged until posix_spawn
  // returns; each array ends with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int WaitChild(int64_t child) {
  int status = 0;
  if (waitpid(static_cast<pid_t>(child), &status, 0) != child) return -1;
  // An exit with 7 gives 7; an end by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void KillChild(int64_t child) { kill(static_cast<pid_t>(child), SIGKILL); }

}  // namespace platform::os::testing
