// Files and directories as the logging library and the file server need them, one small
// call per operation, so that no code above this folder knows the system. Names are UTF-8 everywhere; the
// Windows side converts them to UTF-16 at its API calls.
//
// A log file opened with OpenAppend can be renamed and removed while it is open (on
// Windows it is shared for deletion), and every Write lands at the file's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace platform::os {

// Every call returns the system's error (empty for success), for the caller to put in
// context; nothing here depends on the rest of the project.

// An open file: a descriptor, or a HANDLE on Windows.
using File = intptr_t;
inline constexpr File kNoFile = -1;

// What identifies a file while it exists (device and inode, or volume and file index):
// the name may be moved or removed and recreated, the identity stays with the file.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileInfo {
  int64_t size = 0;
  int64_t mtimeSec = 0;  // Unix seconds
  int32_t mtimeNsec = 0;
  bool isDir = false;
  // The open file's name is gone: unlinked (Linux), or deleted and waiting for the last
  // handle to close (Windows, where the name stays taken until then).
  bool removed = false;
  FileId id;
};

// Opens for appending, creating the file (permission bits 0666 before the umask).
std::error_code OpenAppend(const std::string& path, File& f);
// Opens for reading.
std::error_code OpenRead(const std::string& path, File& f);
// Creates for reading and writing, truncating an existing file.
std::error_code CreateTruncate(const std::string& path, File& f);
std::error_code Close(File f);

// One write at the file's end (appending files) or position; written may fall short of
// n, with no error, when the device filled up after part of it.
std::error_code Write(File f, const char* p, size_t n, size_t& written);
// Reads up to n bytes; got 0 with no error is the end of the file.
std::error_code Read(File f, char* p, size_t n, size_t& got);
std::error_code Truncate(File f, int64_t size);
std::error_code SyncData(File f);

std::error_code StatFile(File f, FileInfo& info);
// The status of the name itself (a link is not followed).
std::error_code StatPath(const std::string& path, FileInfo& info);
bool Exists(const std::string& path);

// Creates the directory and every missing parent (0777 before the umask). Returns an error
// only for lack of permission; other failures show up when a file in it is opened.
std::error_code MakeDirAll(const std::string& dir);
// Moves from to to, failing rather than replacing a file already at to.
std::error_code RenameNoReplace(const std::string& from, const std::string& to);
std::error_code Remove(const std::string& path);
// Every entry of the directory but "." and "..".
std::error_code ListDir(const std::string& dir, std::vector<std::string>& names);

// Reads up to n bytes at off from a descriptor of the C runtime (as the file server opens
// its files), leaving the file's position alone: the count, 0 at the end, or -1 with *err
// set to an errno value.
int64_t ReadAt(int fd, void* buf, size_t n, int64_t off, int* err = nullptr);

}  // namespace platform::os
