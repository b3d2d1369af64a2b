/*
 * Gives the running process's id as an int, from GetCurrentProcessId or getpid.
 */
#include "platform/os/process.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform::os {

#ifdef _WIN32
int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }
#else
int ProcessId() { return static_cast<int>(getpid()); }
#endif

}  // namespace platform::os
