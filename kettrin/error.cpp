/*
 * Builds an Error from an errno value, leaving out the separator when the context is empty.
 */
#include "kettrin/error.hpp"

#include "platform/os/error.hpp"

namespace kettrin {

Error ErrnoError(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += platform::os::ErrorText(err);
  return Error(std::move(text));
}

}  // namespace kettrin
