// Standard output captured by tests: into an anonymous file, or through a pipe drained by a
// thread (a pipe keeps only writes of up to PIPE_BUF bytes whole, unlike a file).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "platform/os/testing.hpp"

namespace scrollan::logging::testutil {

inline constexpr int kStdout = platform::os::testing::kStdoutFd;
using platform::os::testing::CloseFd;
using platform::os::testing::DupFd;
using platform::os::testing::Dup2Fd;
using platform::os::testing::PipeFds;
using platform::os::testing::ReadFd;
inline void setTimeZone(const char* tz) { platform::os::testing::SetTimeZone(tz); }

// Standard output redirected to a file of its own for the life of the object. Named here
// rather than by tmpfile(): the Windows runtime's names come from the clock, so test
// processes started together can pick the same one, and all but the first get no file.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    std::random_device rd;
    const uint64_t tag = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    path_ = (std::filesystem::temp_directory_path() / ("quarn-stdout-" + std::to_string(tag))).string();
    file_ = std::fopen(path_.c_str(), "w+b");
    if (file_ == nullptr) {
      std::fprintf(stderr, "cannot make %s to capture standard output\n", path_.c_str());
      std::abort();
    }
    saved_ = DupFd(kStdout);
    Dup2Fd(fileno(file_), kStdout);
  }
  ~StdoutCapture() { Take(); }
  std::string Take() {
    if (file_ == nullptr) return text_;
    std::fflush(stdout);
    Dup2Fd(saved_, kStdout);
    CloseFd(saved_);
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
    file_ = nullptr;
    std::remove(path_.c_str());
    return text_;
  }

 private:
  std::string path_;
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
    if (PipeFds(fds) != 0) std::abort();
    saved_ = DupFd(kStdout);
    Dup2Fd(fds[1], kStdout);
    CloseFd(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[65536];
      long n;
      while ((n = ReadFd(fd, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      CloseFd(fd);
    });
  }
  ~StdoutPipe() { Take(); }
  std::string Take() {
    if (saved_ < 0) return text_;
    Dup2Fd(saved_, kStdout);  // closes the last write end: the reader sees the end
    CloseFd(saved_);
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
