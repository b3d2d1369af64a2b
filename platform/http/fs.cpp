// The static-file handler: files, directory listings, redirects to canonical paths,
// conditional and range requests over a root directory.
#include <dirent.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kettrin/util/util.hpp"
#include "platform/http/files_internal.hpp"
#include "platform/http/http.hpp"

namespace platform::http {
namespace internal {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails the whole parse on a mismatch.
struct dateScanner {
  std::string_view s;
  bool ok = true;

  void lit(std::string_view l) {
    if (ok && s.starts_with(l)) {
      s.remove_prefix(l.size());
    } else {
      ok = false;
    }
  }
  int num(size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    int v = 0;
    while (ok && n < maxDigits && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < minDigits) ok = false;
    s.remove_prefix(std::min(n, s.size()));
    return v;
  }
  template <size_t N>
  int name(const char* const (&names)[N]) {
    for (size_t i = 0; ok && i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(std::strlen(names[i]));
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  void zone() {
    size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    if (n < 3) ok = false;
    s.remove_prefix(n);
  }
  void clock(struct tm* tm) {
    tm->tm_hour = num(2, 2);
    lit(":");
    tm->tm_min = num(2, 2);
    lit(":");
    tm->tm_sec = num(2, 2);
  }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign; false on anything else or on overflow.
bool parseInt64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
  }
  return true;
}

}  // namespace

std::string FormatHTTPDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<time_t> ParseHTTPDate(std::string_view text) {
  auto finish = [](dateScanner& d, struct tm& tm) -> std::optional<time_t> {
    if (!d.ok || !d.s.empty()) return std::nullopt;
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (tm.tm_mday < 1 || tm.tm_mday > kMonthDays[tm.tm_mon] || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 59) {
      return std::nullopt;
    }
    int y = tm.tm_year + 1900;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) return std::nullopt;
    return timegm(&tm);
  };
  {
    // Sun, 06 Nov 1994 08:49:37 GMT
    dateScanner d{text};
    struct tm tm {};
    d.name(kDays);
    d.lit(", ");
    tm.tm_mday = d.num(2, 2);
    d.lit(" ");
    tm.tm_mon = d.name(kMonths);
    d.lit(" ");
    tm.tm_year = d.num(4, 4) - 1900;
    d.lit(" ");
    d.clock(&tm);
    d.lit(" GMT");
    if (auto t = finish(d, tm)) return t;
  }
  {
    // Sunday, 06-Nov-94 08:49:37 GMT
    dateScanner d{text};
    struct tm tm {};
    d.name(kLongDays);
    d.lit(", ");
    tm.tm_mday = d.num(2, 2);
    d.lit("-");
    tm.tm_mon = d.name(kMonths);
    d.lit("-");
    int yy = d.num(2, 2);
    tm.tm_year = yy >= 69 ? yy : yy + 100;
    d.lit(" ");
    d.clock(&tm);
    d.lit(" ");
    d.zone();
    if (auto t = finish(d, tm)) return t;
  }
  {
    // Sun Nov  6 08:49:37 1994
    dateScanner d{text};
    struct tm tm {};
    d.name(kDays);
    d.lit(" ");
    tm.tm_mon = d.name(kMonths);
    d.lit(" ");
    if (d.s.starts_with(" ")) d.s.remove_prefix(1);
    tm.tm_mday = d.num(1, 2);
    d.lit(" ");
    d.clock(&tm);
    d.lit(" ");
    tm.tm_year = d.num(4, 4) - 1900;
    if (auto t = finish(d, tm)) return t;
  }
  return std::nullopt;
}

RangeStatus ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>* out) {
  out->clear();
  if (s.empty()) return RangeStatus::None;
  constexpr std::string_view kUnit = "bytes=";
  if (!s.starts_with(kUnit)) return RangeStatus::Invalid;
  s.remove_prefix(kUnit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeStatus::Invalid;
      std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
      ByteRange r;
      int64_t i = 0;
      if (start.empty()) {
        // "-N": the last N bytes.
        if (end.empty() || end[0] == '-' || !parseInt64(end, &i) || i < 0) return RangeStatus::Invalid;
        if (i == 0) {
          // The last zero bytes are no bytes at all: nothing to satisfy.
          noOverlap = true;
        } else {
          if (i > size) i = size;
          r.start = size - i;
          r.length = i;
          out->push_back(r);
        }
      } else {
        if (!parseInt64(start, &i) || i < 0) return RangeStatus::Invalid;
        if (i >= size) {
          noOverlap = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            int64_t e = 0;
            if (!parseInt64(end, &e) || r.start > e) return RangeStatus::Invalid;
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out->empty()) return RangeStatus::NoOverlap;
  return out->empty() ? RangeStatus::None : RangeStatus::Ok;
}

}  // namespace internal

namespace {

using internal::ByteRange;
using internal::RangeStatus;

enum class Cond { None, True, False };

// Error answers drop what described the content that was meant to go out.
void serveError(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  h.Del("Cache-Control");
  h.Del("Content-Encoding");
  h.Del("Etag");
  h.Del("Last-Modified");
  HttpError(w, text, code);
}

// Relative on purpose: an absolute Location would lose the prefix a route stripped.
void localRedirect(ResponseWriter& w, Request& r, std::string target) {
  if (!r.Url.RawQuery.empty()) {
    target += '?';
    target += r.Url.RawQuery;
  }
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return p;
}

std::string_view extension(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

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

// Answers the request itself when a precondition decides it; otherwise returns the
// Range header that still applies.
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

void setLastModified(ResponseWriter& w, time_t mtime) {
  if (mtime != 0) w.Header().Set("Last-Modified", internal::FormatHTTPDate(mtime));
}

std::string contentRange(const ByteRange& ra, int64_t size) {
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  uint8_t raw[30];
  if (kettrin::FillRandom(raw)) {
    // Without a random source a fixed-looking boundary would still have to be unique in
    // the body; the address of a stack buffer and the time are good enough for that.
    uint64_t seed = static_cast<uint64_t>(kettrin::UnixNano()) ^ reinterpret_cast<uintptr_t>(&raw);
    for (auto& b : raw) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<uint8_t>(seed >> 56);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The head of one part of a multipart/byteranges body.
std::string partHeader(const std::string& boundary, bool first, const ByteRange& ra,
                       std::string_view ctype, int64_t size) {
  std::string h = first ? "--" : "\r\n--";
  h += boundary;
  h += "\r\nContent-Range: ";
  h += contentRange(ra, size);
  h += "\r\nContent-Type: ";
  h += ctype;
  h += "\r\n\r\n";
  return h;
}

Error sendBytes(ResponseWriter& w, const internal::OpenFile& f, int64_t offset, int64_t len) {
  if (f.hasData) {
    return w.Write(std::string_view(f.data).substr(static_cast<size_t>(offset), static_cast<size_t>(len))).second;
  }
  return w.SendFile(f.fd, offset, len);
}

void serveContent(ResponseWriter& w, Request& r, const internal::OpenFile& f) {
  const time_t mtime = f.st.st_mtim.tv_sec;
  if (!f.lastModified.empty()) {
    w.Header().Set("Last-Modified", f.lastModified);
  } else {
    setLastModified(w, mtime);
  }
  std::string rangeHeader;
  if (checkPreconditions(w, r, mtime, &rangeHeader)) return;

  int code = 200;
  std::string ctypeOwned;
  std::string_view ctype;
  auto& h = w.Header();
  if (!h.Has("Content-Type")) {
    // A cached file knows its type: no copy of it per request.
    if (f.ctype.empty()) ctypeOwned = f.ContentType();
    ctype = f.ctype.empty() ? std::string_view(ctypeOwned) : std::string_view(f.ctype);
    h.Set("Content-Type", ctype);
  } else {
    ctypeOwned = h.Get("Content-Type");
    ctype = ctypeOwned;
  }

  const int64_t size = f.st.st_size;
  int64_t sendSize = size;
  std::vector<ByteRange> ranges;
  switch (internal::ParseRange(rangeHeader, size, &ranges)) {
    case RangeStatus::None:
    case RangeStatus::Ok:
      break;
    case RangeStatus::NoOverlap:
      // Some clients put a Range on every request; an empty file is simply sent whole.
      if (size == 0) break;
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      serveError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeStatus::Invalid:
      serveError(w, "invalid range", 416);
      return;
  }
  // More bytes asked for than the file has: an attack or a confused client. Overlapping
  // ranges are not served as a multiplied body.
  int64_t sum = 0;
  for (const auto& ra : ranges) {
    sum += ra.length;
    if (sum > size) {
      ranges.clear();
      break;
    }
  }

  std::string boundary;
  if (ranges.size() == 1) {
    sendSize = ranges[0].length;
    code = 206;
    h.Set("Content-Range", contentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    boundary = randomBoundary();
    code = 206;
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      sendSize += static_cast<int64_t>(partHeader(boundary, i == 0, ranges[i], ctype, size).size()) +
                  ranges[i].length;
    }
    sendSize += static_cast<int64_t>(4 + boundary.size() + 4);
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  // A length for encoded content would describe the wrong bytes.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;

  if (ranges.empty()) {
    sendBytes(w, f, 0, size);
  } else if (ranges.size() == 1) {
    sendBytes(w, f, ranges[0].start, ranges[0].length);
  } else {
    for (size_t i = 0; i < ranges.size(); ++i) {
      auto [n, err] = w.Write(partHeader(boundary, i == 0, ranges[i], ctype, size));
      if (err) return;
      if (sendBytes(w, f, ranges[i].start, ranges[i].length)) return;
    }
    w.Write("\r\n--" + boundary + "--\r\n");
  }
}

Error readDirNames(int fd, std::vector<std::pair<std::string, bool>>* out) {
  // A fresh open, not a dup: the descriptor may be shared by requests listing at once,
  // and a dup would share its directory offset.
  int dfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return kettrin::ErrnoError("readdirent", errno);
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    int e = errno;
    close(dfd);
    return kettrin::ErrnoError("readdirent", e);
  }
  Error err;
  while (true) {
    errno = 0;
    struct dirent* de = readdir(dir);
    if (de == nullptr) {
      if (errno != 0) err = kettrin::ErrnoError("readdirent", errno);
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out->emplace_back(std::string(name), isDir);
  }
  closedir(dir);
  return err;
}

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

// Renders the listing of an open directory. *hasIndex tells whether an entry named
// index.html is there, in which case what the page should be can change without an event
// in this directory (a symlink whose target appears elsewhere).
std::pair<std::shared_ptr<internal::Listing>, Error> renderListing(const internal::OpenFile& f, bool* hasIndex) {
  std::vector<std::pair<std::string, bool>> entries;
  if (Error err = internal::ReadDirHook(f.fd, &entries)) return {nullptr, err};
  std::sort(entries.begin(), entries.end());
  auto l = std::make_shared<internal::Listing>();
  l->mtime = f.st.st_mtim.tv_sec;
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

// Threads take slots in the order they first serve a file, so that the server's io threads,
// which start together, land on different caches.
std::atomic<unsigned> g_nextSlot{0};
thread_local unsigned t_slot = ~0u;

unsigned threadSlot() {
  if (t_slot == ~0u) t_slot = g_nextSlot.fetch_add(1, std::memory_order_relaxed);
  return t_slot;
}

class fileHandler final : public Handler {
 public:
  // One cache per core rather than one shared: each request checks its cache's change
  // queue and takes its lock, and a shared one made the io threads queue on each other.
  // Each cache is complete and watches on its own, so a request sees every change that
  // came before it whichever cache it uses; the price is one more open descriptor and
  // copy of a small file per cache that serves it.
  explicit fileHandler(std::string root)
      : root_(std::move(root)),
        shards_(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxShards)),
        caches_(std::make_unique<std::atomic<internal::FileCache*>[]>(shards_)) {}

  ~fileHandler() override {
    for (size_t i = 0; i < shards_; ++i) delete caches_[i].load();
  }

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string_view upath = r.Url.Path;
    std::string rooted;
    if (!upath.starts_with("/")) {
      rooted.reserve(upath.size() + 1);
      rooted.push_back('/');
      rooted.append(upath);
      upath = rooted;
    }
    // One cache for the whole request: a listing is only as fresh as that cache's last open.
    serveFile(w, r, cache(), internal::CleanSlashPath(upath), upath);
  }

 private:
  static constexpr size_t kMaxShards = 16;

  // Made on first use, so that a handler on a lightly used server holds one.
  internal::FileCache& cache() {
    auto& slot = caches_[threadSlot() % shards_];
    if (auto* c = slot.load(std::memory_order_acquire)) return *c;
    auto* made = new internal::FileCache(root_, shards_);
    internal::FileCache* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *expected;
  }

  void serveFile(ResponseWriter& w, Request& r, internal::FileCache& fs, const std::string& name,
                 std::string_view upath) {
    // Redirected to the directory, not served: the canonical address of an index page
    // is its directory's.
    if (upath.ends_with("/index.html")) return localRedirect(w, r, "./");

    auto [f, err] = fs.Open(name);
    if (err != 0) return serveOpenError(w, err);

    if (f->IsDir()) {
      if (upath.back() != '/') return localRedirect(w, r, std::string(baseName(upath)) + "/");
    } else if (upath.back() == '/') {
      std::string_view base = baseName(upath);
      if (base == "/" || base == ".") {
        return serveError(w, "http: attempting to traverse a non-directory", 500);
      }
      return localRedirect(w, r, "../" + std::string(base));
    }

    if (f->IsDir()) {
      if (auto l = fs.FindListing(name)) {
        if (checkIfModifiedSince(r, l->mtime) == Cond::False) return writeNotModified(w);
        return serveListing(w, *l);
      }
      auto ticket = fs.BeginListing(name, *f);
      std::string index = name;
      if (index.back() == '/') index.pop_back();
      index += "/index.html";
      if (auto [ff, ferr] = fs.Open(index); ferr == 0 && !ff->IsDir()) return serveContent(w, r, *ff);

      if (checkIfModifiedSince(r, f->st.st_mtim.tv_sec) == Cond::False) return writeNotModified(w);
      bool hasIndex = false;
      auto [l, lerr] = renderListing(*f, &hasIndex);
      if (lerr) {
        std::string line = "http: error reading directory: " + lerr.Text() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return serveError(w, "Error reading directory", 500);
      }
      if (!hasIndex) fs.KeepListing(name, ticket, l);
      return serveListing(w, *l);
    }
    serveContent(w, r, *f);
  }

  static void serveOpenError(ResponseWriter& w, int err) {
    switch (err) {
      case ENOENT:
      case ENOTDIR:  // a path through a regular file
        return serveError(w, "404 page not found", 404);
      case EACCES:
      case EPERM:
        return serveError(w, "403 Forbidden", 403);
      default:
        return serveError(w, "500 Internal Server Error", 500);
    }
  }

  std::string root_;
  size_t shards_;
  std::unique_ptr<std::atomic<internal::FileCache*>[]> caches_;
};

}  // namespace

namespace internal {

ReadDirFn ReadDirHook = readDirNames;

OpenFile::~OpenFile() {
  if (fd >= 0) close(fd);
}

std::string OpenFile::ContentType() const {
  if (!ctype.empty()) return ctype;
  std::string t = TypeByExtension(extension(name));
  if (!t.empty()) return t;
  char buf[512];
  ssize_t n;
  do {
    n = pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return DetectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

namespace {

// Tells whether anything changed in a set of watched directories since the last ask.
// The one OS-specific piece of the cache: inotify here; ReadDirectoryChangesW or kqueue
// would take its place elsewhere. Events are queued by the kernel within the call that
// makes the change, so a request that asks after the change returned sees it.
class changeWatcher {
 public:
  changeWatcher() { reset(); }
  ~changeWatcher() {
    if (fd_ >= 0) close(fd_);
  }
  bool usable() const { return fd_ >= 0; }
  // Watches a directory for any change to it or its entries; with only set, for the
  // entry of that name being created, removed or renamed (and the directory itself going
  // away). False when it cannot be watched: then nothing under it may be kept.
  bool watch(const std::string& dir, const std::string& only = {}) {
    if (fd_ < 0) return false;
    constexpr uint32_t kNames = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF;
    constexpr uint32_t kAll = kNames | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
    int wd = inotify_add_watch(fd_, dir.c_str(), only.empty() ? kAll : kNames);
    if (wd < 0) return false;
    if (!only.empty()) only_[wd] = only;
    return true;
  }
  // Drains the queue; true if it held a change that matters (or an overflow).
  bool changed() {
    if (fd_ < 0) return true;
    alignas(inotify_event) char buf[4096];
    bool any = false;
    while (true) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return any;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (any) continue;
        auto it = only_.find(ev->wd);
        if (it == only_.end() || (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          any = true;
        } else if (ev->len > 0 && it->second == ev->name) {
          any = true;
        }
      }
    }
  }
  // Forgets every watch.
  void reset() {
    if (fd_ >= 0) close(fd_);
    only_.clear();
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

 private:
  int fd_ = -1;
  std::unordered_map<int, std::string> only_;
};

}  // namespace

// Open files and directories, kept open and reused until anything changes in a directory
// on their path. A change drops the whole cache: changes are rare on a served tree, and
// dropping everything keeps renames of whole directories simple to get right.
struct FileCache::Impl {
  std::string root;
  std::string realRoot;  // symlinks resolved; empty until the root exists

  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const OpenFile>> entries;
  std::unordered_set<std::string> watched;
  changeWatcher watcher;
  uint64_t generation = 0;
  size_t capacity = 0;
  // The directories above the root: a rename or a symlink swap there (a deploy that
  // points "current" at a new release) changes every file below.
  std::vector<std::pair<std::string, std::string>> aboveRoot;  // (directory, entry on the way down)

  // Listings of directories held in entries, and their total size, which is bounded:
  // a huge directory's page is rendered per request rather than crowding out the rest.
  std::unordered_map<std::string, std::shared_ptr<const Listing>> listings;
  size_t listingBytes = 0;
  static constexpr size_t kListingBytes = 16 << 20;
  size_t listingBudget = kListingBytes;
  // Files this small are kept with their bytes, within a total.
  static constexpr off_t kDataMax = 64 << 10;
  static constexpr size_t kDataBytes = 32 << 20;
  size_t dataBudget = kDataBytes;
  size_t dataBytes = 0;

  // Called with mu held.
  void dropAll() {
    listings.clear();
    listingBytes = 0;
    dataBytes = 0;
    entries.clear();
    watched.clear();
    watcher.reset();
    realRoot.clear();
    ++generation;
  }

  // Watches every directory from the root down to the one holding name (and name itself
  // when it is a directory, which cannot be known yet: its own watch is added after the
  // open). Called with mu held.
  bool watchPath(const std::string& name) {
    if (watched.empty()) {
      for (const auto& [dir, entry] : aboveRoot) {
        if (!watcher.watch(dir, entry)) return false;
      }
    }
    for (size_t i = 0; i != std::string::npos; i = name.find('/', i + 1)) {
      std::string dir = root + name.substr(0, i);
      if (dir.empty()) dir = "/";
      if (watched.count(dir)) continue;
      if (!watcher.watch(dir)) return false;
      watched.insert(dir);
    }
    return true;
  }

  // A file reached through a symlink or with other hard links can change without an event
  // in the directories we watch: such files are served but not kept.
  bool cacheable(const OpenFile& f, const std::string& name) {
    if (!S_ISREG(f.st.st_mode) && !S_ISDIR(f.st.st_mode)) return false;
    if (S_ISREG(f.st.st_mode) && f.st.st_nlink != 1) return false;
    if (realRoot.empty()) {
      char* rp = realpath(root.empty() ? "/" : root.c_str(), nullptr);
      if (rp == nullptr) return false;
      realRoot = rp;
      free(rp);
      if (realRoot == "/") realRoot.clear();
      if (realRoot.empty()) realRoot = "/";  // marks "resolved" for the root itself
    }
    std::string want = (realRoot == "/" ? std::string() : realRoot) + (name == "/" ? "" : name);
    if (want.empty()) want = "/";
    char link[PATH_MAX];
    std::string proc = "/proc/self/fd/" + std::to_string(f.fd);
    ssize_t n = readlink(proc.c_str(), link, sizeof link);
    return n > 0 && std::string_view(link, static_cast<size_t>(n)) == want;
  }
};

FileCache::FileCache(std::string root, size_t shares) : impl_(std::make_unique<Impl>()) {
  shares = std::max<size_t>(shares, 1);
  impl_->listingBudget = Impl::kListingBytes / shares;
  impl_->dataBudget = Impl::kDataBytes / shares;
  if (root.empty()) root = ".";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();  // names begin with "/" already
  impl_->root = std::move(root);
  std::string abs = impl_->root.empty() ? "/" : impl_->root;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) abs = std::string(cwd) + "/" + abs;
  }
  abs = CleanSlashPath(abs);
  while (abs != "/" && abs[0] == '/') {
    size_t slash = abs.rfind('/');
    std::string entry = abs.substr(slash + 1);
    abs = abs.substr(0, std::max<size_t>(slash, 1));
    impl_->aboveRoot.emplace_back(abs, entry);
  }
  // Each entry holds a descriptor: keep well inside the process's limit.
  struct rlimit rl {};
  rlim_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
  impl_->capacity = static_cast<size_t>(std::min<rlim_t>(1024, limit / 8)) / shares;
}

FileCache::~FileCache() = default;

std::pair<std::shared_ptr<const OpenFile>, int> FileCache::Open(const std::string& name) {
  // The kernel would cut the name at a NUL and open something else than was asked for.
  if (name.find('\0') != std::string::npos) return {nullptr, EINVAL};
  Impl& c = *impl_;
  uint64_t gen;
  bool watching;
  {
    std::lock_guard lock(c.mu);
    if (c.watcher.changed()) c.dropAll();
    if (auto it = c.entries.find(name); it != c.entries.end()) return {it->second, 0};
    gen = c.generation;
    // Watch before opening, so that a change racing with the open is reported.
    watching = c.watcher.usable() && c.capacity > 0 && c.watchPath(name);
  }

  std::string full = c.root + name;
  auto f = std::make_shared<OpenFile>();
  // Non-blocking, so that a FIFO under the root cannot hold the task at open.
  f->fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f->fd < 0) return {nullptr, errno};
  if (fstat(f->fd, &f->st) != 0) return {nullptr, errno};
  f->name.assign(baseName(name));
  if (!watching) return {std::move(f), 0};

  if (S_ISREG(f->st.st_mode)) {
    if (f->st.st_size <= Impl::kDataMax) {
      // Read before the entry is checked for changes: a write after this read is an event
      // that keeps it out of the cache.
      f->data.resize(static_cast<size_t>(f->st.st_size));
      size_t got = 0;
      while (got < f->data.size()) {
        ssize_t n = pread(f->fd, f->data.data() + got, f->data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      f->hasData = got == f->data.size();
      if (!f->hasData) f->data.clear();
    }
    f->ctype = TypeByExtension(extension(f->name));
    if (f->ctype.empty()) f->ctype = f->hasData ? DetectContentType(f->data) : f->ContentType();
    if (f->st.st_mtim.tv_sec != 0) f->lastModified = FormatHTTPDate(f->st.st_mtim.tv_sec);
  }
  std::lock_guard lock(c.mu);
  if (c.watcher.changed()) c.dropAll();
  if (c.generation != gen || !c.cacheable(*f, name)) return {std::move(f), 0};
  if (f->IsDir()) {
    std::string dir = c.root + name;
    if (!c.watched.count(dir)) {
      if (!c.watcher.watch(dir)) return {std::move(f), 0};
      c.watched.insert(dir);
      // An entry made between the open and the watch would change the directory's time
      // unseen; from here on every change is an event.
      if (fstat(f->fd, &f->st) != 0) return {std::move(f), 0};
    }
  }
  if (c.entries.size() >= c.capacity) c.dropAll();
  if (c.generation != gen) return {std::move(f), 0};
  if (f->hasData && c.dataBytes + f->data.size() > c.dataBudget) {
    // Over the budget: kept open without its bytes, and read per request. Nobody else
    // holds this entry yet.
    f->hasData = false;
    std::string().swap(f->data);
  }
  if (c.entries.emplace(name, f).second) c.dataBytes += f->data.size();
  return {std::move(f), 0};
}

std::shared_ptr<const Listing> FileCache::FindListing(const std::string& name) {
  Impl& c = *impl_;
  std::lock_guard lock(c.mu);
  auto it = c.listings.find(name);
  return it == c.listings.end() ? nullptr : it->second;
}

FileCache::ListingTicket FileCache::BeginListing(const std::string& name, const OpenFile& dir) {
  Impl& c = *impl_;
  std::lock_guard lock(c.mu);
  // Only a directory held in the cache is watched itself, for changes to its entries.
  auto it = c.entries.find(name);
  return {c.generation, it != c.entries.end() && it->second.get() == &dir};
}

void FileCache::KeepListing(const std::string& name, const ListingTicket& ticket, std::shared_ptr<const Listing> l) {
  Impl& c = *impl_;
  if (!ticket.keepable || l->body.size() > c.listingBudget / 4) return;
  std::lock_guard lock(c.mu);
  if (c.watcher.changed()) c.dropAll();
  if (c.generation != ticket.generation) return;
  if (c.listingBytes + l->body.size() > c.listingBudget) {
    c.listings.clear();
    c.listingBytes = 0;
  }
  c.listingBytes += l->body.size();
  if (auto [it, fresh] = c.listings.emplace(name, l); !fresh) {
    c.listingBytes -= it->second->body.size();
    it->second = std::move(l);
  }
}

}  // namespace internal

std::shared_ptr<Handler> FileServer(std::string root) { return std::make_shared<fileHandler>(std::move(root)); }

}  // namespace platform::http
