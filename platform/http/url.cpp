// URL parsing and formatting for request targets.
#include <cctype>
#include <cstdio>

#include "platform/http/internal/escape.hpp"
#include "platform/http/http.hpp"

namespace platform::http {
namespace internal {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Wants a digit that isHex has accepted: another byte would fall through to the last line and give
// a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Tells whether c must be written as %XX in the part of a URL that mode names. Letters and digits
// are settled first, then the host's own set, then the marks whose meaning depends on the part;
// what is left, such as a space, a percent sign or a byte from 0x80 up, is escaped.
bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if (isAlnum(c)) return false;
  if (mode == EscapeMode::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case EscapeMode::Path:
          // The path is handled as a whole, so "/" and the segment delimiters stay.
          return c == '?';
        case EscapeMode::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case EscapeMode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case EscapeMode::QueryComponent:
          return true;
        case EscapeMode::Fragment:
          return false;
        case EscapeMode::Host:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == EscapeMode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size() + 8);
  // Unsigned, so that c >> 4 is 0 to 15 and can index the digits: 0xC3 gives %C3.
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == EscapeMode::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::pair<std::string, Error> Unescape(std::string_view s, EscapeMode mode) {
  // Most paths hold no escape at all: then only a host's characters need checking, and a
  // query's plus signs turning into spaces.
  if (mode != EscapeMode::Host && s.find('%') == std::string_view::npos &&
      (mode != EscapeMode::QueryComponent || s.find('+') == std::string_view::npos)) {
    return {std::string(s), Error()};
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string bad(s.substr(i, 3));
        return {"", Error("invalid URL escape \"" + bad + "\"")};
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == EscapeMode::Host && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return {"", Error("invalid character \"" + std::string(1, c) + "\" in host name")};
    }
    if (c == '+' && mode == EscapeMode::QueryComponent) c = ' ';
    out.push_back(c);
  }
  return {std::move(out), Error()};
}

// Leaves ASCII alone, percent signs included, so escapes already in s are not escaped twice.
std::string HexEscapeNonASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace internal

namespace {

using internal::EscapeMode;

// Quotes the offending input so that control bytes stay readable in the message.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error parseError(std::string_view raw, const std::string& why) {
  return Error("parse " + quote(raw) + ": " + why);
}

// Every byte of s may appear in an already escaped path.
bool validEncoded(std::string_view s, EscapeMode mode) {
  // Takes '%' without a look at its digits; EscapedPath leaves that to Unescape. Brackets and some
  // other marks pass although Escape would encode them, so a path received as /a[1] is given back
  // in that spelling.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (internal::ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Splits off a leading scheme ("http:"); an empty scheme when there is none.
Error getScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme->assign(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return Error();
    }
    break;
  }
  scheme->clear();
  *rest = raw;
  return Error();
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error parseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    // The last ']' ends the literal, so its inner colons are not taken for a port: [::1]:80 leaves
    // :80 to check.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error("invalid port " + quote(colonPort) + " after host");
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return Error("invalid port " + quote(colonPort) + " after host");
    }
  }
  // Bracketed literals keep their brackets; only the characters are checked.
  auto [h, err] = internal::Unescape(host, EscapeMode::Host);
  if (err) return err;
  *out = std::move(h);
  return Error();
}

// The text is checked but stays escaped, hence '%' is allowed. '@' is allowed because the caller
// splits at the last one.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Escape(path, Path) == escaped, without building the escaped text: this runs on every
// request.
bool escapesTo(std::string_view path, std::string_view escaped) {
  // j is the place reached in escaped. For /a b against /a%20b it goes 1, 2, 5, 6 and ends at the
  // size, so they match; %c3 fails against the upper-case digits, and %2f against the bare slash.
  size_t j = 0;
  for (unsigned char c : path) {
    if (!internal::ShouldEscape(c, EscapeMode::Path)) {
      if (j >= escaped.size() || escaped[j] != static_cast<char>(c)) return false;
      ++j;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      if (j + 3 > escaped.size() || escaped[j] != '%' || escaped[j + 1] != kHex[c >> 4] ||
          escaped[j + 2] != kHex[c & 15]) {
        return false;
      }
      j += 3;
    }
  }
  return j == escaped.size();
}

}  // namespace

std::string URL::EscapedPath() const {
  // RawPath is used while it still decodes to Path, so changing Path alone takes effect and a
  // stale RawPath is passed over.
  if (!RawPath.empty() && validEncoded(RawPath, EscapeMode::Path)) {
    auto [p, err] = internal::Unescape(RawPath, EscapeMode::Path);
    if (!err && p == Path) return RawPath;
  }
  // Escape would turn the asterisk form into %2A.
  if (Path == "*") return "*";
  return internal::Escape(Path, EscapeMode::Path);
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // In a request line, text that starts with // would read as a path, so the scheme goes in
    // front to make it an absolute URI.
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) {
    result += '?';
    result += RawQuery;
  }
  return result;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || !User.empty()) {
      if (!Host.empty() || !Path.empty() || !User.empty()) out += "//";
      if (!User.empty()) {
        out += User;
        out += '@';
      }
      if (!Host.empty()) out += internal::Escape(Host, EscapeMode::Host);
    }
    std::string path = EscapedPath();
    // Keeps a relative path from running into the host: h:1 and p give h:1/p.
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      // A first segment with a colon would read as a scheme.
      std::string_view seg = std::string_view(path).substr(0, path.find('/'));
      if (seg.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += internal::Escape(Fragment, EscapeMode::Fragment);
  }
  return out;
}

namespace {

// Nearly every request names a plain absolute path: no scheme, query, escape or character
// that would need one. Its Path is the text itself, found in one pass instead of the
// general parse's several (and the copy its unescaping makes).
bool plainPath(std::string_view raw) {
  if (raw.empty() || raw[0] != '/') return false;
  for (unsigned char c : raw.substr(1))
    if (c < 0x20 || c >= 0x7f || c == '%' || internal::ShouldEscape(c, EscapeMode::Path)) return false;
  return true;
}

std::pair<URL, Error> parseGeneral(std::string_view raw);

}  // namespace

// Built where it is returned: a URL is eight strings, and moving it costs more than the
// parse of a plain path. On an error the URL is left empty, as the general parse leaves it.
std::pair<URL, Error> ParseRequestURI(std::string_view raw) {
  std::pair<URL, Error> r;
  r.second = internal::ParseRequestURIInto(raw, r.first);
  return r;
}

Error internal::ParseRequestURIInto(std::string_view raw, URL& u) {
  if (plainPath(raw)) {
    u.Path.assign(raw);
    return Error();
  }
  auto [parsed, err] = parseGeneral(raw);
  if (!err) u = std::move(parsed);
  return err;
}

namespace {

std::pair<URL, Error> parseGeneral(std::string_view raw) {
  URL u;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return {URL{}, parseError(raw, "net/url: invalid control character in URL")};
    }
  }
  if (raw.empty()) return {URL{}, parseError(raw, "empty url")};
  if (raw == "*") {
    u.Path = "*";
    return {std::move(u), Error()};
  }
  std::string_view rest;
  if (Error err = getScheme(raw, &u.Scheme, &rest)) return {URL{}, parseError(raw, err.Text())};
  for (char& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    if (q == rest.size() - 1) {
      u.ForceQuery = true;
    } else {
      u.RawQuery.assign(rest.substr(q + 1));
    }
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.Opaque.assign(rest);
      return {std::move(u), Error()};
    }
    return {URL{}, parseError(raw, "invalid URI for request")};
  }

  if (!u.Scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    std::string_view hostPart = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return {URL{}, parseError(raw, "net/url: invalid userinfo")};
      u.User.assign(userinfo);
      hostPart = authority.substr(at + 1);
    }
    if (Error err = parseHost(hostPart, &u.Host)) return {URL{}, parseError(raw, err.Text())};
  }

  auto [path, err] = internal::Unescape(rest, EscapeMode::Path);
  if (err) return {URL{}, parseError(raw, err.Text())};
  u.Path = std::move(path);
  if (!escapesTo(u.Path, rest)) u.RawPath.assign(rest);
  return {std::move(u), Error()};
}

}  // namespace

// Escapes '/' too, so that the text stays one segment: a/b becomes a%2Fb.
std::string PathEscape(std::string_view s) { return internal::Escape(s, EscapeMode::PathSegment); }

std::pair<std::string, Error> PathUnescape(std::string_view s) {
  return internal::Unescape(s, EscapeMode::PathSegment);
}

}  // namespace platform::http
