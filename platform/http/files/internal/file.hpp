// The system calls behind the open-file cache and the file bodies, one file per system.
// Files are named by a root as given and a clean path below it beginning with "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/files/files_internal.hpp"
#include "platform/os/file.hpp"

namespace platform::http::internal {

// Opens root + name for reading, a file or a directory, in a way that cannot block the
// task (a FIFO under the root). Returns 0 or an errno value.
int openFile(const std::string& root, const std::string& name, int* fd);
int statFile(int fd, FileInfo* info);  // 0 or an errno value
void closeFile(int fd);

// The root as the system names it: separators made "/", nothing else changed.
std::string normalRoot(std::string root);
// The absolute, cleaned form of a path, from the current directory for a relative one.
std::string absolutePath(const std::string& path);
// How much of an absolute path (as absolutePath gives it) names the top of its tree, above
// which there is nothing: "/", or "C:/" and "//server/share/". 0 when it is not absolute.
size_t topLength(const std::string& abs);
// The path with every link resolved; empty when it cannot be.
std::string resolvedPath(const std::string& path);
// True when the open file is the one at path (a resolved path): not reached through a link.
bool openedAt(int fd, const std::string& path);
// Whether a cache may keep regular files open between requests: whether others can still
// replace or remove a file that is held open, at once. Where they cannot, a cache keeps a
// small file's bytes without the file, and larger files not at all.
bool keepFilesOpen();
// How many descriptors all caches together may keep open.
size_t openFileBudget();

}  // namespace platform::http::internal
