// A text stack trace of the calling thread or task, one frame per line.
#pragma once

#include <string>

#include "platform/os/stacktrace.hpp"

namespace kettrin {

// Inline, so that it adds no frame of its own to the trace.
inline std::string StackTrace(int skip = 1) { return platform::os::StackTrace(skip); }

}  // namespace kettrin
