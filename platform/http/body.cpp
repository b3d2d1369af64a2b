#include "platform/http/http.hpp"

namespace platform::http {

Error ReadAll(Body& body, std::string* out) {
  char buf[16384];
  for (;;) {
    auto [n, err] = body.Read(std::span<char>(buf, sizeof buf));
    out->append(buf, n);
    if (err == kettrin::EOF_()) return Error();
    if (err) return err;
  }
}

}  // namespace platform::http
