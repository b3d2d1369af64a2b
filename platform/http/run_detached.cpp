#include <cstdio>
#include <exception>
#include <thread>

#include "kettrin/util/stacktrace.hpp"
#include "platform/http/http.hpp"

namespace platform::http {

void RunDetached(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    // An escaping exception would end the process through std::terminate; the caller is
    // expected to contain its own faults, so this only keeps a forgotten one from killing
    // every connection.
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "platform: fault in background task: %s\n%s", e.what(),
                   kettrin::StackTrace().c_str());
    } catch (...) {
      std::fprintf(stderr, "platform: fault in background task\n%s", kettrin::StackTrace().c_str());
    }
  }).detach();
}

}  // namespace platform::http
