// What the example programs share: telling the user (and the tests, which ask for port 0)
// where a server listens once it does.
#pragma once

#include <cstdio>
#include <string>

#include "mirel/mirel.hpp"

namespace examples {

// Prints "serving on http://ADDR/" when the server has bound its address, before it serves
// the first connection: a reader of that line can connect at once.
inline void AnnounceWhenListening(mirel::Mirel& m) {
  m.SetOnListening([](const std::string& addr) {
    std::printf("serving on http://%s/\n", addr.c_str());
    std::fflush(stdout);
  });
}

}  // namespace examples
