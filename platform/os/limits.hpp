// Per-process resource limits that a server outgrows.
#pragma once

namespace platform::os {

// Raises the process's soft limit on open files to its hard limit, so that a server's
// connections are not capped by a default meant for interactive programs (1024 on many
// systems). Nothing to do where there is no such limit.
void RaiseOpenFileLimit();

}  // namespace platform::os
