// Files on Linux: descriptors, fstat, and /proc for the path an open file has.
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/http/files/internal/file.hpp"

namespace platform::http::internal {

int openFile(const std::string& root, const std::string& name, int* fd) {
  std::string full = root + name;
  // Non-blocking, so that a FIFO under the root cannot hold the task at open.
  *fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  return *fd < 0 ? errno : 0;
}

int statFile(int fd, FileInfo* info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  info->size = st.st_size;
  info->mtime = st.st_mtim.tv_sec;
  info->dir = S_ISDIR(st.st_mode);
  info->regular = S_ISREG(st.st_mode);
  info->links = st.st_nlink;
  return 0;
}

void closeFile(int fd) { close(fd); }

std::string normalRoot(std::string root) { return root; }

std::string absolutePath(const std::string& path) {
  std::string abs = path.empty() ? "/" : path;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) abs = std::string(cwd) + "/" + abs;
  }
  return CleanSlashPath(abs);
}

size_t topLength(const std::string& abs) { return abs.starts_with('/') ? 1 : 0; }

std::string resolvedPath(const std::string& path) {
  char* rp = realpath(path.c_str(), nullptr);
  if (rp == nullptr) return {};
  std::string out = rp;
  free(rp);
  return out;
}

bool openedAt(int fd, const std::string& path) {
  char link[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(proc.c_str(), link, sizeof link);
  return n > 0 && std::string_view(link, static_cast<size_t>(n)) == path;
}

bool keepFilesOpen() { return true; }

size_t openFileBudget() {
  // Each entry holds a descriptor: keep well inside the process's limit.
  struct rlimit rl {};
  rlim_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
  return static_cast<size_t>(std::min<rlim_t>(1024, limit / 8));
}

}  // namespace platform::http::internal

namespace platform::http {

bool FileMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace platform::http
