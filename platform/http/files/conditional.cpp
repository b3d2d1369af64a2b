// Conditional requests: entity-tag and date preconditions, and 304 answers.
#include <string>
#include <string_view>

#include "platform/http/files/internal/static.hpp"

namespace platform::http::internal {
namespace {

// An entity tag at the front of s ("x" or W/"x"), and what follows it; empty if none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; "*" matches anything.
template <typename Match>
Cond scanETagList(std::string_view list, Match match, Cond onMatch, Cond onNone) {
  while (true) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) list.remove_prefix(1);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return onMatch;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return onMatch;
    list = rest;
  }
  return onNone;
}

Cond checkIfMatch(ResponseWriter& w, Request& r) {
  std::string im = r.Header->Get("If-Match");
  if (im.empty()) return Cond::None;
  std::string etag = w.Header().Get("Etag");
  return scanETagList(im, [&](std::string_view t) { return strongMatch(t, etag); }, Cond::True,
                      Cond::False);
}

Cond checkIfUnmodifiedSince(Request& r, time_t mtime) {
  std::string ius = r.Header->Get("If-Unmodified-Since");
  if (ius.empty() || mtime == 0) return Cond::None;
  auto t = internal::ParseHTTPDate(ius);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string inm = r.Header->Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string etag = w.Header().Get("Etag");
  return scanETagList(inm, [&](std::string_view t) { return weakMatch(t, etag); }, Cond::False,
                      Cond::True);
}

}  // namespace

Cond checkIfModifiedSince(Request& r, time_t mtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::None;
  std::string ims = r.Header->Get("If-Modified-Since");
  if (ims.empty() || mtime == 0) return Cond::None;
  auto t = internal::ParseHTTPDate(ims);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(ResponseWriter& w, Request& r, time_t mtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::None;
  std::string ir = r.Header->Get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [etag, rest] = scanETag(ir);
  if (!etag.empty()) return strongMatch(etag, w.Header().Get("Etag")) ? Cond::True : Cond::False;
  if (mtime == 0) return Cond::False;
  auto t = internal::ParseHTTPDate(ir);
  return t && *t == mtime ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  // A 304 describes no content of its own.
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

bool checkPreconditions(ResponseWriter& w, Request& r, time_t mtime, std::string* rangeHeader) {
  Cond c = checkIfMatch(w, r);
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, mtime);
  if (c == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      if (r.Method == "GET" || r.Method == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::None:
      if (checkIfModifiedSince(r, mtime) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  *rangeHeader = r.Header->Get("Range");
  if (!rangeHeader->empty() && checkIfRange(w, r, mtime) == Cond::False) rangeHeader->clear();
  return false;
}

}  // namespace platform::http::internal
