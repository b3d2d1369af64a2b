/*
 * Makes files for tests by POSIX rules, where a name may hold any byte but '/' and NUL.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/testing_files.hpp"

namespace platform::os::testing {

bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }

// The superuser is ruled out first, so its files keep their mode.
bool MakeUnreadable(const std::string& path) { return geteuid() != 0 && chmod(path.c_str(), 0) == 0; }

bool FileNameAllowed(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace platform::os::testing
