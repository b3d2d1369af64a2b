// The Linux side of platform/os/file.hpp.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/file.hpp"

namespace platform::os {

namespace {

// The generic category is also what the Windows side uses, so a caller can compare errors with the
// same errno values or std::errc on both systems.
std::error_code sysError(int e) { return std::error_code(e, std::generic_category()); }

// O_CLOEXEC keeps the descriptor from leaking into programs the process starts. The mode 0666
// counts only when flags hold O_CREAT, and an open interrupted by a signal is tried again.
std::error_code openWith(const std::string& path, int flags, File& f) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // Assigned before the check, so that a failed open leaves f at -1, which is kNoFile.
  f = fd;
  if (fd < 0) return sysError(errno);
  return {};
}

void fill(const struct stat& st, FileInfo& info) {
  info.size = st.st_size;
  info.mtimeSec = st.st_mtim.tv_sec;
  info.mtimeNsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  info.isDir = S_ISDIR(st.st_mode);
  // The count covers every hard link and is not changed by a rename. It can reach 0 only for a
  // file still held open, so the flag matters to StatFile.
  info.removed = st.st_nlink == 0;
  info.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

// With O_APPEND the kernel moves to the end as part of each write, so several writers do not
// overwrite one another, and after a Truncate the next line lands at the new end.
std::error_code OpenAppend(const std::string& path, File& f) {
  return openWith(path, O_WRONLY | O_CREAT | O_APPEND, f);
}

std::error_code OpenRead(const std::string& path, File& f) { return openWith(path, O_RDONLY, f); }

std::error_code CreateTruncate(const std::string& path, File& f) {
  return openWith(path, O_RDWR | O_CREAT | O_TRUNC, f);
}

std::error_code Close(File f) {
  // The descriptor is released even when close reports an error: never retried.
  if (::close(static_cast<int>(f)) != 0) return sysError(errno);
  return {};
}

std::error_code Write(File f, const char* p, size_t n, size_t& written) {
  written = 0;
  for (;;) {
    ssize_t r = ::write(static_cast<int>(f), p, n);
    if (r >= 0) {
      written = static_cast<size_t>(r);
      // Turned into an error so that a caller looping until all n bytes are out does not spin
      // without progress.
      if (r == 0 && n > 0) return sysError(ENOSPC);
      return {};
    }
    // EINTR means that nothing was written yet, so trying again cannot duplicate bytes.
    if (errno != EINTR) return sysError(errno);
  }
}

std::error_code Read(File f, char* p, size_t n, size_t& got) {
  got = 0;
  for (;;) {
    ssize_t r = ::read(static_cast<int>(f), p, n);
    if (r >= 0) {
      got = static_cast<size_t>(r);
      return {};
    }
    if (errno != EINTR) return sysError(errno);
  }
}

std::error_code Truncate(File f, int64_t size) {
  if (::ftruncate(static_cast<int>(f), static_cast<off_t>(size)) != 0) return sysError(errno);
  return {};
}

std::error_code SyncData(File f) {
  // Flushes the data and the metadata needed to read it back, such as the size, but not
  // necessarily the timestamps.
  if (::fdatasync(static_cast<int>(f)) != 0) return sysError(errno);
  return {};
}

std::error_code StatFile(File f, FileInfo& info) {
  struct stat st;
  if (::fstat(static_cast<int>(f), &st) != 0) return sysError(errno);
  fill(st, info);
  return {};
}

std::error_code StatPath(const std::string& path, FileInfo& info) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sysError(errno);
  fill(st, info);
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat: a dangling link still occupies the name.
  return ::lstat(path.c_str(), &st) == 0;
}

std::error_code MakeDirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Create each missing level in turn, from the top.
  for (size_t pos = 0; pos != std::string::npos;) {
    // The search starts one past the last slash, so a leading "/" is never a part by itself.
    // "/var/log/app" gives "/var", "/var/log" and then, with pos at npos, the whole path, which
    // ends the loop.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || ::stat(part.c_str(), &st) == 0) continue;
    // EEXIST means that another process made this level between the stat and the mkdir, which
    // serves as well.
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      if (errno == EACCES || errno == EPERM) return sysError(errno);
      return {};
    }
  }
  return {};
}

std::error_code RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks the target and renames in one step, so a file that appears at the last
  // moment is not replaced; the call fails with EEXIST.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: the caller checked the name free just before.
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
  }
  return sysError(err);
}

std::error_code Remove(const std::string& path) {
  // Only the name goes: an open descriptor keeps the file usable until it is closed.
  if (::unlink(path.c_str()) != 0) return sysError(errno);
  return {};
}

std::error_code ListDir(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sysError(errno);
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call, as adding a name may have changed it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may set errno itself.
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return sysError(readErr);
  return {};
}

int64_t ReadAt(int fd, void* buf, size_t n, int64_t off, int* err) {
  ssize_t got;
  do {
    got = pread(fd, buf, n, static_cast<off_t>(off));
  } while (got < 0 && errno == EINTR);
  if (got < 0 && err) *err = errno;
  return got;
}

}  // namespace platform::os
