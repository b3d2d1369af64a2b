// Sends a file's content: whole, one range, or several as multipart/byteranges.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kettrin/util/util.hpp"
#include "platform/http/files/internal/static.hpp"
#include "platform/http/internal/decimal.hpp"
#include "platform/http/internal/send_choice.hpp"

namespace platform::http::internal {

void serveError(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  h.Del("Cache-Control");
  h.Del("Content-Encoding");
  h.Del("Etag");
  h.Del("Last-Modified");
  HttpError(w, text, code);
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

namespace {

// True when the first field of the name has a value, as a non-empty Get would say, without
// copying it out.
bool hasValue(const Header& h, std::string_view name) {
  for (const auto& [k, v] : h.Fields())
    if (EqualFold(k, name)) return !v.empty();
  return false;
}

// Ranges in one request at most; past that the whole file is sent (the cap of widely
// deployed servers is in the low hundreds).
constexpr size_t kMaxRanges = 200;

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

Error sendBytes(ResponseWriter& w, const Request& r, const internal::OpenFile& f, int64_t offset, int64_t len) {
  if (f.hasData && (r.TLS || f.fd < 0 || len < internal::kSendFromFileMin || sendsContend())) {
    return w.Write(std::string_view(f.data).substr(static_cast<size_t>(offset), static_cast<size_t>(len))).second;
  }
  return w.SendFile(f.fd, offset, len);
}

}  // namespace

void serveContent(ResponseWriter& w, Request& r, const internal::OpenFile& f) {
  const time_t mtime = f.st.mtime;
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

  const int64_t size = f.st.size;
  int64_t sendSize = size;
  std::vector<ByteRange> ranges;
  switch (internal::ParseRange(rangeHeader, size, &ranges)) {
    case RangeStatus::None:
    case RangeStatus::Ok:
      break;
    case RangeStatus::NoOverlap:
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      serveError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeStatus::Invalid:
      serveError(w, "invalid range", 416);
      return;
  }
  // More bytes asked for than the file has, or more ranges than any client needs: an
  // attack or a confused client. The file is sent whole, never as a multiplied body (nor
  // as thousands of parts each with a head of its own).
  if (ranges.size() > kMaxRanges) ranges.clear();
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
  if (!hasValue(h, "Content-Encoding")) {
    char digits[24];
    h.Set("Content-Length", decimal(static_cast<uint64_t>(sendSize), digits));
  }
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;

  if (ranges.empty()) {
    sendBytes(w, r, f, 0, size);
  } else if (ranges.size() == 1) {
    sendBytes(w, r, f, ranges[0].start, ranges[0].length);
  } else {
    for (size_t i = 0; i < ranges.size(); ++i) {
      auto [n, err] = w.Write(partHeader(boundary, i == 0, ranges[i], ctype, size));
      if (err) return;
      if (sendBytes(w, r, f, ranges[i].start, ranges[i].length)) return;
    }
    w.Write("\r\n--" + boundary + "--\r\n");
  }
}

}  // namespace platform::http::internal
