// Standard output for log lines: one call per line, from any thread.
#pragma once

#include <cstddef>

namespace platform::os {

// Writes all of p to standard output; a failure loses the rest of the line, silently.
// On a Windows console the UTF-8 text is shown as UTF-16, so that any script shows right.
void WriteStdout(const char* p, size_t n);
// Whether writes to standard output can be split when they are long or concurrent (a
// pipe or a socket), as found when first asked.
bool StdoutIsStream();

}  // namespace platform::os
