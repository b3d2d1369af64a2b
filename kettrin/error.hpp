// Error: the result of an operation that can fail. Empty means success; otherwise it
// carries the exact text of the failure ("http: Server closed", ...), which callers log
// or compare byte for byte.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kettrin {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit Error(const char* text) : Error(std::string(text)) {}

  // True when this holds a failure: `if (err) return err;`.
  explicit operator bool() const { return text_ != nullptr; }
  bool ok() const { return text_ == nullptr; }

  // The failure's text; empty for success.
  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }

  friend bool operator==(const Error& a, const Error& b) {
    if (!a.text_ || !b.text_) return a.text_ == b.text_;
    return *a.text_ == *b.text_;
  }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Text(); }

 private:
  // Shared so that copying an error is a reference-count increment, not a string copy.
  std::shared_ptr<const std::string> text_;
};

// The end of a stream of bytes; readers return it with a count of 0.
inline const Error& EOF_() {
  static const Error eof("EOF");
  return eof;
}

// Formats an errno value as "context: strerror".
Error ErrnoError(std::string_view context, int err);

}  // namespace kettrin
