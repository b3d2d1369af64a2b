#include "mirel/httpserver.hpp"

#include <string>

#include "platform/http/files/files.hpp"

namespace mirel {

namespace http = platform::http;

namespace {

// Where the static-file handler would look for the route-relative path under dir, resolved
// the same way so that the lookup stays inside dir; empty for a name it refuses.
std::string staticPath(const std::string& dir, const std::string& relPath) {
  if (relPath.find('\0') != std::string::npos) return {};
  std::string clean = http::CleanPath(relPath);  // leading "/", no "." or ".." left
  if (dir.empty() && clean.size() == 1) return std::string(1, '.');
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(clean, 1);
  return path;
}

struct bodyCloser {
  std::shared_ptr<http::Body> body;
  ~bodyCloser() {
    if (body) body->Close();
  }
};

}  // namespace

std::string_view methodKey(std::string_view raw, std::string_view relativeURI, std::string_view pattern) {
  std::string_view tail = relativeURI;
  if (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  size_t n = tail.size();
  // Only an origin-form target whose end is the route-relative part, byte for byte, says
  // where the route's prefix stands in it; for an absolute-form target or one the
  // formatter would write differently the lengths mean nothing, and the route is the key.
  if (n < raw.size() && raw.front() == '/' && raw.substr(raw.size() - n) == tail) {
    return raw.substr(0, raw.size() - n);
  }
  return pattern;
}

std::string_view filterText(std::string_view raw) {
  auto q = raw.rfind('?');
  if (q != std::string_view::npos && q > 0) return raw.substr(0, q);
  return raw;
}

void httpHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  bodyCloser closer{r.Body};

  if (_maxBytes > 0) r.Body = http::MaxBytesReader(w, r.Body, _maxBytes);

  if (!_mirel->_methodpattern.empty()) {
    std::string rel = r.Url.RequestURI();
    auto it = _mirel->_methodpattern.find(methodKey(r.RequestURI, rel, _stub._pattern));
    if (it != _mirel->_methodpattern.end() && !http::EqualFold(it->second, r.Method)) {
      w.WriteHeader(405);
      return;
    }
  }

  const Filter* filter = _stub._filter.get();
  if (_staticHandler && filter && filter->notFoundhandler) {
    std::string path = staticPath(_stub._dir, r.Url.Path);
    if (!path.empty() && http::FileMissing(path) && filter->notFoundhandler(w, r)) return;
  }

  if (filter) {
    std::string_view text = filterText(r.RequestURI);
    if (filter->suffixMap->Len() > 0 && filter->_processSuffix(text, w, r)) return;
    if (filter->matchMap->Len() > 0 && filter->_processGlobal(text, w, r)) return;
  }

  if (_stub._processor) {
    processorHandler(w, r, _stub._processor, _stub._ttype);
    return;
  }
  if (_stub._handler) _stub._handler(w, r);
  if (_staticHandler) _staticHandler->ServeHTTP(w, r);
}

// Stand-in until the Thrift support is linked; only a route with a processor reaches it,
// and such routes are registered through that support.
[[gnu::weak]] void processorHandler(http::ResponseWriter& w, http::Request&,
                                    const std::shared_ptr<apache::thrift::TProcessor>&, TTYPE) {
  http::HttpError(w, "500 Internal Server Error", 500);
}

}  // namespace mirel
