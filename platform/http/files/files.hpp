// The static-file handler: the files and directory listings under a root, with
// conditional and range requests, kept open and cached while they are unchanged.
#pragma once

#include <memory>
#include <string>

#include "platform/http/http.hpp"

namespace platform::http {

// Serves the files under root (a relative root is taken from the working directory).
// On Linux it keeps files open and learns of changes from inotify, raised as SIGIO at the
// thread that serves them: it installs a SIGIO handler that passes every signal on to the
// one the program had, and leaves SIGIO alone where the program ignores it. A thread that
// has SIGIO blocked when it first serves asks the kernel on every request instead. A
// program that blocks SIGIO or replaces its handler later should do so before serving.
std::shared_ptr<Handler> FileServer(std::string root);
// True only when the file system says the file, or a directory on its way, is missing (or
// the name is one the file server refuses on this system); a path that runs through a
// regular file or cannot be examined is not.
bool FileMissing(const std::string& path);

}  // namespace platform::http
