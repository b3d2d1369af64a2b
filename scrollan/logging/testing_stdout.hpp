// Standard output captured by tests: into an anonymous file, or through a pipe drained by a
// thread (a pipe keeps only writes of up to PIPE_BUF bytes whole, unlike a file).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace scrollan::logging::testutil {

// Standard output redirected to an anonymous file for the life of the object.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() { Take(); }
  std::string Take() {
    if (file_ == nullptr) return text_;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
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
    if (pipe(fds) != 0) std::abort();
    saved_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      close(fd);
    });
  }
  ~StdoutPipe() { Take(); }
  std::string Take() {
    if (saved_ < 0) return text_;
    dup2(saved_, STDOUT_FILENO);  // closes the last write end: the reader sees the end
    close(saved_);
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
