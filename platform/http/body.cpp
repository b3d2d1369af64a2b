#include "platform/http/http.hpp"

namespace platform::http {

Error ReadAll(Body& body, std::string* out) {
  char buf[16384];
  for (;;) {
    auto [n, err] = body.Read(std::span<char>(buf, sizeof buf));
    // Appended before err is checked, so bytes returned along with the end or an error are kept.
    out->append(buf, n);
    if (err == kettrin::EOF_()) return Error();
    if (err) return err;
  }
}

Error Conn::Write(std::span<const std::string_view> pieces) {
  if (pieces.size() == 1) return Write(pieces.front());
  std::string joined;
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  joined.reserve(total);
  for (auto p : pieces) joined.append(p);
  return Write(std::string_view(joined));
}

void Conn::WriteDetached(std::string data) { (void)Write(std::string_view(data)); }

void Conn::OnShutdown(std::function<void()>) {}

}  // namespace platform::http
