// System error texts, the same on every system for the same cause, so that a message a
// user or a test compares reads alike wherever the program runs.
#pragma once

#include <string>

namespace platform::os {

// The text of an errno value ("No such file or directory").
std::string ErrorText(int err);

}  // namespace platform::os
