// Escaping and cleaning of URLs, paths and HTML text, shared by the URL parser, the route
// table, the small answers and the file server. Not part of the public interface.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/http/http.hpp"

namespace platform::http::internal {

// Which part of a URL a byte is escaped for; the rules differ per part.
enum class EscapeMode { Path, PathSegment, Host, UserPassword, QueryComponent, Fragment };

bool ShouldEscape(unsigned char c, EscapeMode mode);
std::string Escape(std::string_view s, EscapeMode mode);
std::pair<std::string, Error> Unescape(std::string_view s, EscapeMode mode);

// Lexical path cleaning: no "." or ".." segments, no doubled slashes, no trailing slash
// (except the root); an empty path gives ".".
std::string CleanSlashPath(std::string_view p);

// ParseRequestURI into a request's own URL, which has nothing set yet: the common plain
// path is then written in place, where the pair's URL (eight strings) would be moved. On an
// error u is left as it was.
Error ParseRequestURIInto(std::string_view raw, URL& u);

// Text safe inside HTML text and attribute values.
std::string HTMLEscape(std::string_view s);

// Escapes bytes >= 0x80 as %XX, for header values built from paths.
std::string HexEscapeNonASCII(std::string_view s);

}  // namespace platform::http::internal
