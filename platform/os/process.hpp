// The running process.
#pragma once

namespace platform::os {

int ProcessId();

}  // namespace platform::os
