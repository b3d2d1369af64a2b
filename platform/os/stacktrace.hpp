// A text stack trace of the calling thread or task, one frame per line, each line
// beginning with a tab.
#pragma once

#include <string>

namespace platform::os {

// skip: how many innermost frames to leave out (1 leaves out StackTrace itself).
std::string StackTrace(int skip = 1);

}  // namespace platform::os
