// Directory listing pages.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/http/files/internal/static.hpp"

namespace platform::http::internal {

ReadDirFn ReadDirHook = readDirNames;

namespace {

// A name that both escapings leave as it is: the common case, written without building
// a URL for it.
bool plainName(std::string_view name) {
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == '~' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::pair<std::shared_ptr<internal::Listing>, Error> renderListing(const internal::OpenFile& f, bool* hasIndex) {
  std::vector<std::pair<std::string, bool>> entries;
  if (Error err = internal::ReadDirHook(f.fd, &entries)) return {nullptr, err};
  std::sort(entries.begin(), entries.end());
  auto l = std::make_shared<internal::Listing>();
  l->mtime = f.st.mtime;
  if (l->mtime != 0) l->lastModified = internal::FormatHTTPDate(l->mtime);
  size_t size = 16;
  for (const auto& e : entries) size += 2 * e.first.size() + 20;
  std::string& body = l->body;
  body.reserve(size);
  body += "<pre>\n";
  *hasIndex = false;
  for (auto& [name, isDir] : entries) {
    if (name == "index.html") *hasIndex = true;
    if (isDir) name.push_back('/');
    body += "<a href=\"";
    if (plainName(name)) {
      body += name;
      body += "\">";
      body += name;
    } else {
      // "?" and "#" in a name must stay part of the path, hence a URL built from the path.
      URL u;
      u.Path = name;
      body += u.String();
      body += "\">";
      body += internal::HTMLEscape(name);
    }
    body += "</a>\n";
  }
  body += "</pre>\n";
  return {std::move(l), Error()};
}

void serveListing(ResponseWriter& w, const internal::Listing& l) {
  auto& h = w.Header();
  if (!l.lastModified.empty()) h.Set("Last-Modified", l.lastModified);
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Length", std::to_string(l.body.size()));
  w.Write(l.body);
}

}  // namespace platform::http::internal
