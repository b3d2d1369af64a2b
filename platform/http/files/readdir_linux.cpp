// Directory entries on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/http/files/internal/static.hpp"

namespace platform::http::internal {

Error readDirNames(int fd, std::vector<std::pair<std::string, bool>>* out) {
  // A fresh open, not a dup: the descriptor may be shared by requests listing at once,
  // and a dup would share its directory offset.
  int dfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return kettrin::ErrnoError("readdirent", errno);
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    int e = errno;
    close(dfd);
    return kettrin::ErrnoError("readdirent", e);
  }
  Error err;
  while (true) {
    errno = 0;
    struct dirent* de = readdir(dir);
    if (de == nullptr) {
      if (errno != 0) err = kettrin::ErrnoError("readdirent", errno);
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out->emplace_back(std::string(name), isDir);
  }
  closedir(dir);
  return err;
}

}  // namespace platform::http::internal
