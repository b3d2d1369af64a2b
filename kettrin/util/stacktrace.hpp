// A text stack trace of the calling thread or task, one frame per line. The only
// OS-specific call behind it is the backtrace facility of the C library.
#pragma once

#include <string>

namespace kettrin {

std::string StackTrace(int skip = 1);

}  // namespace kettrin
