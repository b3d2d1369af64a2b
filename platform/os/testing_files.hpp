// What the file-serving tests need of the system beyond std::filesystem: the kinds of file
// and the names one system has and another has not, and a file this process cannot read.
// Test builds only.
#pragma once

#include <string>
#include <string_view>

namespace platform::os::testing {

// Makes a FIFO at path; false where the file system has none.
bool MakeFifo(const std::string& path);

// Takes from this process every right to read the file at path; false where that cannot be
// shown (the superuser reads anything; a system that keeps no such rights).
bool MakeUnreadable(const std::string& path);

// Whether the system can hold a file of this name (one path element).
bool FileNameAllowed(std::string_view name);

}  // namespace platform::os::testing
