// A memory fence run on every thread of the process at once, for the rare side of a
// two-sided handshake whose common side must cost no more than plain loads and stores.
#pragma once

namespace platform::os {

// Orders memory as if each thread of the process that is running now had executed a full
// fence (std::atomic_thread_fence(std::memory_order_seq_cst)) at some point during the
// call, the caller included. A thread whose side of the handshake has a store and then a
// load needs only std::atomic_signal_fence between them, to keep the compiler from swapping
// them: the caller's store before this call and load after it, and the other thread's
// store and load, cannot both miss each other. Costs a system call and an interrupt of each
// processor that runs one of the process's threads: call it seldom. false where the system
// has no such call (or refuses it), and nothing was ordered.
bool FenceAllThreads();

}  // namespace platform::os
