// What the example programs share: telling the user (and the tests, which ask for port 0)
// where a server listens once it does.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "mirel/mirel.hpp"

namespace examples {

// Prints "serving on http://ADDR/" once the server has bound its address, from a thread of
// its own so the caller can go on to start the server.
inline void AnnounceWhenListening(std::shared_ptr<mirel::Mirel> m) {
  std::thread([m = std::move(m)] {
    for (int i = 0; i < 1000 && m->Server->BoundAddr().empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("serving on http://%s/\n", m->Server->BoundAddr().c_str());
    std::fflush(stdout);
  }).detach();
}

}  // namespace examples
