#include "kettrin/error.hpp"

#include <cstring>

namespace kettrin {

Error ErrnoError(std::string_view context, int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += msg;
  return Error(std::move(text));
}

}  // namespace kettrin
