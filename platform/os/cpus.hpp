// How much of the machine the process may use, for sizing thread pools: a server pinned to
// one core, or held to one core's worth of time by its control group, gains nothing from a
// thread per core of the machine but the cost of switching between them.
#pragma once

namespace platform::os {

// The CPUs the calling thread may run on, bounded by the CPU time quota of the process's
// control group where one is set (rounded up); at least 1.
unsigned UsableCpus();

}  // namespace platform::os
