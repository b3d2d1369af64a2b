#include "platform/os/testing.hpp"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <time.h>

namespace platform::os::testing {

int DupFd(int fd) { return _dup(fd); }
int Dup2Fd(int from, int to) { return _dup2(from, to); }
int CloseFd(int fd) { return _close(fd); }
int PipeFds(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }
long ReadFd(int fd, char* p, unsigned n) { return _read(fd, p, n); }

// The C library's TZ syntax; it knows no rules for the daylight-saving changes and takes
// those of the United States.
void SetTimeZone(const char* tz) {
  _putenv_s("TZ", tz);
  _tzset();
}

// Windows has no per-process file size limit.
bool SetFileSizeLimit(uint64_t) { return false; }
void RestoreFileSizeLimit() {}

// Windows reports these causes with its own codes, which map to these texts.
const char* NameTooLongText() { return "No such file or directory"; }
const char* OpenDirectoryText() { return "Permission denied"; }
const char* PathThroughFileText() { return "No such file or directory"; }

// Windows keeps a removed file's name while it is open (Wine never reports it pending), and
// a directory holding an open file cannot be removed at all.
bool OpenFilesCanBeRemoved() { return false; }

// The child tests need a way to end a process abruptly and to pass it a whole environment;
// not written for Windows yet.
bool CanSpawnSelf() { return false; }
int64_t SpawnSelf(const std::vector<std::string>&, const std::vector<std::string>&) { return -1; }
int WaitChild(int64_t) { return -1; }
void KillChild(int64_t) {}

}  // namespace platform::os::testing
