// System error texts, the same on every system for the same cause, so that a message a
// user or a test compares reads alike wherever the program runs.
#pragma once

#include <string>

namespace platform::os {

// The text of an errno value ("No such file or directory"), as Linux words it.
std::string ErrorText(int err);

// The errno value for a code the system reports beside errno (on Windows, GetLastError
// and WSAGetLastError codes; elsewhere the code is an errno value already).
int ErrnoFromSystem(unsigned long code);

// ErrorText(ErrnoFromSystem(code)), for a code of the system's own; a code with no errno
// counterpart keeps the system's text.
std::string SystemErrorText(unsigned long code);

}  // namespace platform::os
