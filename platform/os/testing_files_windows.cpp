#include "platform/os/testing_files.hpp"

namespace platform::os::testing {

// Named pipes live outside the file system.
bool MakeFifo(const std::string&) { return false; }

// Rights are a list kept with the file. Wine, where these tests run, turns that list into the
// file's mode bits: whether a list without the right to read binds then depends on how the
// file was made, and once it bound, the file could not be removed again. Not shown here.
bool MakeUnreadable(const std::string&) { return false; }

bool FileNameAllowed(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace platform::os::testing
