// The route table, prefix stripping and URL path cleaning.
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/http/internal/escape.hpp"
#include "platform/http/http.hpp"

namespace platform::http {
namespace internal {

namespace {

// A rooted path with no empty, "." or ".." segment and no trailing slash: what every
// ordinary request names, and what cleaning would give back unchanged.
bool alreadyClean(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    size_t j = i + 1;
    if (j == p.size()) break;
    if (p[j] == '/') return false;
    if (p[j] == '.' && (j + 1 == p.size() || p[j + 1] == '/')) return false;
    if (p[j] == '.' && p[j + 1] == '.' && (j + 2 == p.size() || p[j + 2] == '/')) return false;
  }
  return true;
}

}  // namespace

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  if (rooted && alreadyClean(path)) return std::string(path);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash, but never past the last ".." we kept.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace internal

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withRoot;
  if (p[0] != '/') {
    withRoot.reserve(p.size() + 1);
    withRoot.push_back('/');
    withRoot.append(p);
    p = withRoot;
  }
  std::string np = internal::CleanSlashPath(p);
  // Cleaning drops a trailing slash, which routes depend on: put it back.
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

namespace {

class funcHandler final : public Handler {
 public:
  explicit funcHandler(HandlerFunc f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (f_) f_(w, r);
  }

 private:
  HandlerFunc f_;
};

// The host without its port; IPv6 literals keep their brackets.
std::string_view stripHostPort(std::string_view h) {
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return h;
  if (h.find(']') != std::string_view::npos && h.rfind(']') > colon) return h;
  return h.substr(0, colon);
}

}  // namespace

std::shared_ptr<Handler> MakeHandler(HandlerFunc f) { return std::make_shared<funcHandler>(std::move(f)); }

struct ServeMux::Impl {
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> exact;
  // Patterns ending in "/", longest first, so the first prefix hit is the most specific.
  std::vector<std::pair<std::string, std::shared_ptr<Handler>>> prefixes;
  // Some pattern names a host ("example.com/"); only then is the host consulted.
  bool hosts = false;
  // The patterns that end in "/", without it: whether "path/" is registered is then a
  // lookup of path itself, with no string built per request.
  std::set<std::string, std::less<>> dirs;

  Handler* match(std::string_view path) const {
    if (auto it = exact.find(path); it != exact.end()) return it->second.get();
    for (const auto& [pattern, h] : prefixes) {
      if (path.starts_with(pattern)) return h.get();
    }
    return nullptr;
  }

  bool has(std::string_view p) const { return exact.find(p) != exact.end(); }

  // P is routed only as P/: the client should be sent there.
  bool shouldRedirect(std::string_view host, std::string_view path) const {
    if (path.empty()) return false;
    if (has(path)) return false;
    std::string hp;
    if (hosts) {
      hp.assign(host).append(path);
      if (has(hp)) return false;
    }
    if (dirs.find(path) != dirs.end()) return path.back() != '/';
    if (hosts && dirs.find(hp) != dirs.end()) return path.back() != '/';
    return false;
  }

  Handler* handler(std::string_view host, std::string_view path) const {
    Handler* h = nullptr;
    if (hosts) h = match(std::string(host) + std::string(path));
    if (h == nullptr) h = match(path);
    return h;
  }
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

void ServeMux::Handle(const std::string& pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  if (!handler) throw std::invalid_argument("http: nil handler");
  if (impl_->has(pattern)) throw std::invalid_argument("http: multiple registrations for " + pattern);
  impl_->exact.emplace(pattern, handler);
  if (pattern.back() == '/') {
    impl_->dirs.emplace(pattern.substr(0, pattern.size() - 1));
    auto& es = impl_->prefixes;
    auto pos = std::find_if(es.begin(), es.end(),
                            [&](const auto& e) { return e.first.size() < pattern.size(); });
    es.emplace(pos, pattern, handler);
  }
  if (pattern[0] != '/') impl_->hosts = true;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.RequestURI == "*") {
    w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  auto redirectTo = [&](std::string path) {
    URL u;
    u.Path = std::move(path);
    u.RawQuery = r.Url.RawQuery;
    Redirect(w, r, u.String(), 301);
  };

  // A tunnel target is an authority, not a path: it is matched as it came.
  if (r.Method == "CONNECT") {
    if (impl_->shouldRedirect(r.Url.Host, r.Url.Path)) return redirectTo(r.Url.Path + "/");
    Handler* h = impl_->handler(r.Url.Host, r.Url.Path);
    if (h == nullptr) return NotFound(w, r);
    return h->ServeHTTP(w, r);
  }

  std::string_view host = impl_->hosts ? stripHostPort(r.Host) : std::string_view();
  std::string path = CleanPath(r.Url.Path);
  if (impl_->shouldRedirect(host, path)) return redirectTo(path + "/");
  if (path != r.Url.Path) return redirectTo(std::move(path));
  Handler* h = impl_->handler(host, r.Url.Path);
  if (h == nullptr) return NotFound(w, r);
  h->ServeHTTP(w, r);
}

namespace {

class stripPrefixHandler final : public Handler {
 public:
  stripPrefixHandler(std::string prefix, std::shared_ptr<Handler> h)
      : prefix_(std::move(prefix)), h_(std::move(h)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string_view path = r.Url.Path, raw = r.Url.RawPath;
    std::string_view p = path.starts_with(prefix_) ? path.substr(prefix_.size()) : path;
    std::string_view rp = raw.starts_with(prefix_) ? raw.substr(prefix_.size()) : raw;
    if (p.size() < path.size() && (raw.empty() || rp.size() < raw.size())) {
      // The inner handler sees the shortened path on this request rather than on a copy
      // of it (a copy of every field per request); the caller gets its path back after.
      std::string fullPath = std::move(r.Url.Path), fullRaw = std::move(r.Url.RawPath);
      r.Url.Path.assign(std::string_view(fullPath).substr(fullPath.size() - p.size()));
      r.Url.RawPath.assign(std::string_view(fullRaw).substr(fullRaw.size() - rp.size()));
      struct restore {
        Request& r;
        std::string& path;
        std::string& raw;
        ~restore() {
          r.Url.Path = std::move(path);
          r.Url.RawPath = std::move(raw);
        }
      } guard{r, fullPath, fullRaw};
      h_->ServeHTTP(w, r);
    } else {
      NotFound(w, r);
    }
  }

 private:
  std::string prefix_;
  std::shared_ptr<Handler> h_;
};

}  // namespace

std::shared_ptr<Handler> StripPrefix(std::string prefix, std::shared_ptr<Handler> h) {
  if (prefix.empty()) return h;
  return std::make_shared<stripPrefixHandler>(std::move(prefix), std::move(h));
}

}  // namespace platform::http
