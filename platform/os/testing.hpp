// What tests need of the system beyond what the libraries use: standard output redirected at
// the descriptor level, the time zone, a per-process file size limit, the texts a system
// gives for a few causes, and running this test program again as a child. Test builds only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::os::testing {

inline constexpr int kStdoutFd = 1;

int DupFd(int fd);
int Dup2Fd(int from, int to);
int CloseFd(int fd);
// A pipe whose two ends are fds[0] (read) and fds[1] (write); 0 on success.
int PipeFds(int fds[2]);
long ReadFd(int fd, char* p, unsigned n);
// Opens a file for reading as a C runtime descriptor (binary on every system); -1 on failure.
int OpenReadFd(const std::string& path);

// Sets TZ for this process and makes the C library read it again.
void SetTimeZone(const char* tz);

// Caps the size of files this process writes at bytes (a write past it fails instead of
// ending the process), as a disk that fills up would; false where the system has no such
// per-process limit. RestoreFileSizeLimit puts back what was there before.
bool SetFileSizeLimit(uint64_t bytes);
void RestoreFileSizeLimit();

// The texts the system gives for opening a file whose name is too long, a directory as a
// file, and a path that goes through a plain file. They differ between systems for the same
// mistake.
const char* NameTooLongText();
const char* OpenDirectoryText();
const char* PathThroughFileText();

// Whether this program runs on Wine rather than on Windows itself, for the few tests that
// meet a gap in its emulation (each says which).
bool RunsUnderWine();

// Whether listening on a port below 1024 takes a right this process may lack.
bool LowPortsNeedPrivilege();

// Whether an open file's name (or its directory) can be removed while it stays open.
bool OpenFilesCanBeRemoved();

// Runs this program again with args and with env as its whole environment; the child's
// id, or -1. CanSpawnSelf says whether it is offered on this system.
bool CanSpawnSelf();
int64_t SpawnSelf(const std::vector<std::string>& args, const std::vector<std::string>& env);
// Waits for the child: its exit status, 128 + the signal that ended it, or -1 when it could
// not be waited for.
int WaitChild(int64_t child);
// Ends the child at once, the way a crash or an operator's kill would.
void KillChild(int64_t child);

}  // namespace platform::os::testing
