// Small answers shared by handlers: plain-text errors, not found, redirects.
#include "platform/http/internal/escape.hpp"
#include "platform/http/http.hpp"

namespace platform::http {
namespace internal {

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace internal

void HttpError(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  // A length set for the content that was meant to go out would be wrong for the error.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { HttpError(w, "404 page not found", 404); }

namespace {

// The target names its own scheme or host, so it must not be resolved against the request.
bool isAbsoluteTarget(std::string_view url) {
  if (url.starts_with("//")) return true;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return false;
      continue;
    }
    return c == ':' && i > 0;
  }
  return false;
}

}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string url(target);
  if (!isAbsoluteTarget(url)) {
    std::string_view oldpath = r.Url.Path;
    if (oldpath.empty()) oldpath = "/";
    if (url.empty() || url[0] != '/') {
      // Relative to the directory of the request path.
      url.insert(0, oldpath.substr(0, oldpath.rfind('/') + 1));
    }
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = internal::CleanSlashPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }

  auto& h = w.Header();
  // A handler that chose its own content type writes its own body.
  bool hadCT = h.Has("Content-Type");
  h.Set("Location", internal::HexEscapeNonASCII(url));
  if (!hadCT && (r.Method == "GET" || r.Method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  // Old user agents may not follow a bare 301/302, so GET gets a short link as well.
  if (!hadCT && r.Method == "GET") {
    std::string body = "<a href=\"" + internal::HTMLEscape(url) + "\">" +
                       std::string(StatusText(code)) + "</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace platform::http
