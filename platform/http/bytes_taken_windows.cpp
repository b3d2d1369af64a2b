// What a client has taken of a connection's stream: not asked of Windows. A send there
// completes only once all of it is taken, and sends are a turn's worth at most, so each
// completed send is the progress the stall limit looks for.
#include <cstdint>

namespace platform::http::internal {

uint64_t bytesTaken(std::intptr_t) { return 0; }

}  // namespace platform::http::internal
