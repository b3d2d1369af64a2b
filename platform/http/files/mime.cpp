// Content types by file extension: a small built-in table, extended and overridden by the
// system's table (/etc/mime.types) when it is present.
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "platform/http/files/files_internal.hpp"

namespace platform::http::internal {
namespace {

using TypeMap = std::unordered_map<std::string, std::string>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Text types without a charset are served as UTF-8, which is what browsers should assume
// for files written on this side.
std::string withCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

void loadMimeFile(const char* path, TypeMap* m) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type) || type[0] == '#') continue;
    std::string ext;
    while (fields >> ext) {
      if (ext[0] == '#') break;
      (*m)["." + lower(ext)] = withCharset(type);
    }
  }
}

const TypeMap& types() {
  static const TypeMap table = [] {
    TypeMap m = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    loadMimeFile("/etc/mime.types", &m);
    return m;
  }();
  return table;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.size() < 2 || ext[0] != '.') return "";
  const TypeMap& m = types();
  auto it = m.find(lower(ext));
  return it == m.end() ? std::string() : it->second;
}

}  // namespace platform::http::internal
