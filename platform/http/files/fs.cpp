// The static-file handler: files, directory listings, redirects to canonical paths,
// conditional and range requests over a root directory.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/http/files/internal/static.hpp"
#include "platform/http/files/internal/watch.hpp"
#include "platform/os/cpus.hpp"

namespace platform::http {
namespace {

using namespace internal;

// Relative on purpose: an absolute Location would lose the prefix a route stripped.
void localRedirect(ResponseWriter& w, Request& r, std::string target) {
  if (!r.Url.RawQuery.empty()) {
    target += '?';
    target += r.Url.RawQuery;
  }
  w.Header().Set("Location", target);
  w.WriteHeader(301);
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
        shards_(std::clamp<size_t>(platform::os::UsableCpus(), 1, kMaxShards)),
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
  std::atomic<uint64_t> changes_{0};  // seen by any of the caches, where they hear of them apart
  internal::ListingShare listings_;    // outlives the caches, which take their pages out as they go

  // Made on first use, so that a handler on a lightly used server holds one.
  internal::FileCache& cache() {
    auto& slot = caches_[threadSlot() % shards_];
    if (auto* c = slot.load(std::memory_order_acquire)) return *c;
    auto* made = new internal::FileCache(root_, shards_, &changes_, internal::changeWatcher::reportsAtOnce() ? &listings_ : nullptr);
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

      if (checkIfModifiedSince(r, f->st.mtime) == Cond::False) return writeNotModified(w);
      if (auto l = fs.SharedListing(name, ticket)) return serveListing(w, *l);
      // Those waiting for the page are let go before it is sent (which lasts as long as
      // this client takes to read it), and also when rendering fails or throws.
      struct ending {
        internal::FileCache& fs;
        const std::string& name;
        internal::FileCache::ListingTicket& ticket;
        ~ending() {
          if (ticket.flight != 0) fs.EndListing(name, ticket, nullptr);
        }
      } release{fs, name, ticket};
      bool hasIndex = false;
      auto [l, lerr] = renderListing(*f, &hasIndex);
      if (lerr) {
        std::string line = "http: error reading directory: " + lerr.Text() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        fs.EndListing(name, ticket, nullptr);
        return serveError(w, "Error reading directory", 500);
      }
      fs.EndListing(name, ticket, hasIndex ? nullptr : l);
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

std::shared_ptr<Handler> FileServer(std::string root) { return std::make_shared<fileHandler>(std::move(root)); }

}  // namespace platform::http
