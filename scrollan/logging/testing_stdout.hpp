// Standard output captured by tests: into an anonymous file, or through a pipe drained by a
// thread (a pipe keeps only writes of up to PIPE_BUF bytes whole, unlike a file).
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <time.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace scrollan::logging::testutil {

#ifdef _WIN32
inline constexpr int kStdout = 1;
inline int dupFd(int fd) { return _dup(fd); }
inline int dup2Fd(int from, int to) { return _dup2(from, to); }
inline int closeFd(int fd) { return _close(fd); }
inline int pipeFds(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }
inline long readFd(int fd, char* p, unsigned n) { return _read(fd, p, n); }
// The C library's TZ syntax; it knows no rules for the daylight-saving changes and takes
// those of the United States.
inline void setTimeZone(const char* tz) {
  _putenv_s("TZ", tz);
  _tzset();
}
#else
inline constexpr int kStdout = STDOUT_FILENO;
inline int dupFd(int fd) { return dup(fd); }
inline int dup2Fd(int from, int to) { return dup2(from, to); }
inline int closeFd(int fd) { return close(fd); }
inline int pipeFds(int fds[2]) { return pipe(fds); }
inline long readFd(int fd, char* p, unsigned n) { return static_cast<long>(read(fd, p, n)); }
inline void setTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}
#endif

// Standard output redirected to an anonymous file for the life of the object.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dupFd(kStdout);
    dup2Fd(fileno(file_), kStdout);
  }
  ~StdoutCapture() { Take(); }
  std::string Take() {
    if (file_ == nullptr) return text_;
    std::fflush(stdout);
    dup2Fd(saved_, kStdout);
    closeFd(saved_);
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
    file_ = nullptr;
    return text_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

// Standard output redirected to a pipe, drained by a thread of its own: a pipe keeps only
// writes of up to PIPE_BUF bytes whole, unlike a file.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::fflush(stdout);
    int fds[2];
    if (pipeFds(fds) != 0) std::abort();
    saved_ = dupFd(kStdout);
    dup2Fd(fds[1], kStdout);
    closeFd(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[65536];
      long n;
      while ((n = readFd(fd, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      closeFd(fd);
    });
  }
  ~StdoutPipe() { Take(); }
  std::string Take() {
    if (saved_ < 0) return text_;
    dup2Fd(saved_, kStdout);  // closes the last write end: the reader sees the end
    closeFd(saved_);
    saved_ = -1;
    reader_.join();
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace scrollan::logging::testutil
