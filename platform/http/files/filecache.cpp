// The open-file cache: files and directories kept open, with their small files' bytes and
// their listings, until a change is reported in a directory on their path or in a file kept.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/http/files/internal/file.hpp"
#include "platform/http/files/internal/static.hpp"
#include "platform/http/files/internal/watch.hpp"

namespace platform::http::internal {

OpenFile::~OpenFile() {
  if (fd >= 0) closeFile(fd);
}

std::string OpenFile::ContentType() const {
  if (!ctype.empty()) return ctype;
  std::string t = TypeByExtension(extension(name));
  if (!t.empty()) return t;
  char buf[512];
  int64_t n = os::ReadAt(fd, buf, sizeof buf, 0);
  return DetectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

struct ListingShare::Impl {
  // One directory's page in the share. owner and generation say which cache rendered it and
  // from which of its generations: the page is good while that cache is still in it.
  struct sharedPage {
    FileCache::Impl* owner = nullptr;
    uint64_t generation = 0;
    uint64_t flight = 0;  // non-zero while being rendered
    std::weak_ptr<const Listing> page;  // as long as any request sends it
    std::shared_ptr<const Listing> held;  // the large ones no cache keeps, within a budget
  };

  std::mutex mu;
  std::condition_variable rendered;
  std::unordered_map<std::string, sharedPage> pages;
  uint64_t flights = 0;
  size_t heldBytes = 0;
  static constexpr size_t kHeldBytes = 16 << 20;
  size_t sweepAt = 64;

  // Called with mu held: forgets the pages nobody holds any more, once there are many.
  void sweep() {
    if (pages.size() < sweepAt) return;
    for (auto it = pages.begin(); it != pages.end();) {
      if (it->second.flight == 0 && !it->second.held && it->second.page.expired()) it = pages.erase(it);
      else ++it;
    }
    sweepAt = 2 * pages.size() + 64;
  }

  // Called with mu held.
  void hold(sharedPage& p, const std::shared_ptr<const Listing>& l) {
    const size_t n = l->body.size();
    if (n > kHeldBytes) return;
    if (heldBytes + n > kHeldBytes) {
      for (auto& [name, other] : pages) other.held.reset();
      heldBytes = 0;
    }
    p.held = l;
    heldBytes += n;
  }

  void drop(sharedPage& p) {
    if (p.held) heldBytes -= p.held->body.size();
    p.held.reset();
  }

  // A cache has seen a change: what it rendered is out of date (its pages being rendered
  // are found out when asked for). Or it is going away (gone, true): then they all go.
  void dropOwner(FileCache::Impl* owner, bool gone = false) {
    std::lock_guard lock(mu);
    if (gone) rendered.notify_all();
    for (auto it = pages.begin(); it != pages.end();) {
      if (it->second.owner == owner && (gone || it->second.flight == 0)) {
        drop(it->second);
        it = pages.erase(it);
      } else {
        ++it;
      }
    }
  }
};

ListingShare::ListingShare() : impl_(std::make_unique<Impl>()) {}
ListingShare::~ListingShare() = default;

// Open files and directories, kept and reused until an entry is made, removed or renamed in
// a directory on their path, or a kept file or directory changes. A change drops the whole
// cache: such changes are rare on a served tree, and dropping everything keeps renames of
// whole directories simple to get right. Writes into files not kept (a log beside the
// served files) are not changes to it.
struct FileCache::Impl {
  std::string root;
  std::string realRoot;  // symlinks resolved; empty until the root exists

  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const OpenFile>> entries;
  std::unordered_set<std::string> watched;
  changeWatcher watcher;
  uint64_t generation = 0;
  ListingShare::Impl* share = nullptr;
  std::atomic<uint64_t>* shared = nullptr;  // null where every watcher hears of a change at once
  uint64_t sharedSeen = 0;
  // Entries that hold a descriptor count against the process's descriptor budget; the
  // others (small files' bytes) against a count of their own, within the bytes' budget, so
  // that a site of a few hundred small files fits whatever the descriptor limit.
  size_t fdCapacity = 0;
  size_t fdEntries = 0;
  static constexpr size_t kEntries = 8192;
  size_t capacity = 0;
  // Files watched since the last drop, kept or no longer: the watches of those let go of
  // below stay until then, so their number is bounded too.
  size_t fileWatches = 0;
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
  static constexpr int64_t kDataMax = 64 << 10;
  static constexpr size_t kDataBytes = 32 << 20;
  size_t dataBudget = kDataBytes;
  size_t dataBytes = 0;

  // Called with mu held: whether anything kept may be out of date, by this cache's watches
  // or by another's.
  bool stale() {
    const bool own = watcher.changed();
    if (!shared) return own;
    const uint64_t seen = own ? shared->fetch_add(1, std::memory_order_acq_rel) + 1 : shared->load(std::memory_order_acquire);
    if (!own && seen == sharedSeen) return false;
    sharedSeen = seen;
    return true;
  }

  // Whether nothing has changed since the generation began.
  bool current(uint64_t gen) {
    std::lock_guard lock(mu);
    if (stale()) dropAll();
    return generation == gen;
  }

  // Called with mu held.
  void dropAll() {
    if (share) share->dropOwner(this);
    listings.clear();
    listingBytes = 0;
    dataBytes = 0;
    fdEntries = 0;
    fileWatches = 0;
    entries.clear();
    watched.clear();
    watcher.reset();
    realRoot.clear();
    ++generation;
  }

  // Lets go of the entries that hold a descriptor, when they have used up their budget:
  // nothing changed, so the rest (small files' bytes, listings, watches) stays good, and a
  // site with more large files than descriptors does not lose its small ones with them.
  // Called with mu held.
  void dropHolders() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second->fd < 0) {
        ++it;
        continue;
      }
      dataBytes -= it->second->data.size();
      it = entries.erase(it);
    }
    fdEntries = 0;
  }

  // The directory made of name's first len bytes, as it is watched (and named to the watcher).
  std::string dirPath(const std::string& name, size_t len) const {
    std::string dir = root + name.substr(0, len);
    if (dir.empty()) dir = "/";
    return dir;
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
      std::string dir = dirPath(name, i);
      if (watched.count(dir)) continue;
      if (!watcher.watch(dir)) return false;
      watched.insert(dir);
    }
    return true;
  }

  // A file reached through a symlink or with other hard links can change without an event
  // in the directories we watch: such files are served but not kept.
  bool cacheable(const OpenFile& f, const std::string& name) {
    if (!f.st.regular && !f.st.dir) return false;
    if (f.st.regular && f.st.links != 1) return false;
    if (realRoot.empty()) {
      realRoot = resolvedPath(root.empty() ? "/" : root);
      if (realRoot.empty()) return false;
      if (realRoot == "/") realRoot.clear();
      if (realRoot.empty()) realRoot = "/";  // marks "resolved" for the root itself
    }
    std::string want = (realRoot == "/" ? std::string() : realRoot) + (name == "/" ? "" : name);
    if (want.empty()) want = "/";
    return openedAt(f.fd, want);
  }
};

FileCache::FileCache(std::string root, size_t shares, std::atomic<uint64_t>* changes, ListingShare* listings)
    : impl_(std::make_unique<Impl>()) {
  if (listings) impl_->share = listings->impl_.get();
  if (!changeWatcher::reportsAtOnce() && changes) {
    impl_->shared = changes;
    impl_->sharedSeen = changes->load(std::memory_order_acquire);
  }
  shares = std::max<size_t>(shares, 1);
  impl_->listingBudget = Impl::kListingBytes / shares;
  impl_->dataBudget = Impl::kDataBytes / shares;
  root = normalRoot(std::move(root));
  if (root.empty()) root = ".";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();  // names begin with "/" already
  impl_->root = std::move(root);
  std::string abs = absolutePath(impl_->root.empty() ? "/" : impl_->root);
  for (size_t top = topLength(abs); top != 0 && abs.size() > top;) {
    size_t slash = abs.rfind('/');
    std::string entry = abs.substr(slash + 1);
    abs = abs.substr(0, std::max(slash, top));
    impl_->aboveRoot.emplace_back(abs, entry);
  }
  impl_->fdCapacity = openFileBudget() / shares;
  impl_->capacity = std::max(Impl::kEntries / shares, impl_->fdCapacity);
}

FileCache::~FileCache() {
  if (impl_->share) impl_->share->dropOwner(impl_.get(), true);
}

std::pair<std::shared_ptr<const OpenFile>, int> FileCache::Open(const std::string& name) {
  // The kernel would cut the name at a NUL and open something else than was asked for.
  if (name.find('\0') != std::string::npos) return {nullptr, EINVAL};
  Impl& c = *impl_;
  uint64_t gen;
  bool watching;
  {
    std::lock_guard lock(c.mu);
    if (c.stale()) c.dropAll();
    if (auto it = c.entries.find(name); it != c.entries.end()) return {it->second, 0};
    gen = c.generation;
    // Watch before opening, so that a change racing with the open is reported.
    watching = c.watcher.usable() && c.fdCapacity > 0 && c.watchPath(name);
  }

  auto f = std::make_shared<OpenFile>();
  if (int e = openFile(c.root, name, &f->fd)) return {nullptr, e};
  if (int e = statFile(f->fd, &f->st)) return {nullptr, e};
  f->name.assign(baseName(name));
  if (watching && f->st.regular) {
    // A file's own writes are reported by a watch of its own, made before its status and
    // bytes are read again below: a write from here on is an event that keeps it out. Only
    // a file that can be kept is watched, so that one served afresh every time (a hard link,
    // one reached through a symlink, one too large to keep without its handle) pays for no
    // watch on every request.
    std::lock_guard lock(c.mu);
    if (c.stale()) c.dropAll();
    watching = c.generation == gen && (keepFilesOpen() || f->st.size <= Impl::kDataMax) && c.cacheable(*f, name) &&
               c.watcher.watchFile(c.dirPath(name, name.rfind('/')), f->name);
    c.fileWatches += watching;
  }
  if (!watching) return {std::move(f), 0};

  if (f->st.regular) {
    if (int e = statFile(f->fd, &f->st)) return {nullptr, e};
    if (f->st.size <= Impl::kDataMax) {
      // Read before the entry is checked for changes: a write after this read is an event
      // that keeps it out of the cache.
      f->data.resize(static_cast<size_t>(f->st.size));
      size_t got = 0;
      while (got < f->data.size()) {
        int64_t n = os::ReadAt(f->fd, f->data.data() + got, f->data.size() - got, static_cast<int64_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      f->hasData = got == f->data.size();
      if (!f->hasData) f->data.clear();
    }
    f->ctype = TypeByExtension(extension(f->name));
    if (f->ctype.empty()) f->ctype = f->hasData ? DetectContentType(f->data) : f->ContentType();
    if (f->st.mtime != 0) f->lastModified = FormatHTTPDate(f->st.mtime);
  }
  std::lock_guard lock(c.mu);
  if (c.stale()) c.dropAll();
  if (c.generation != gen || !c.cacheable(*f, name)) return {std::move(f), 0};
  if (f->IsDir()) {
    std::string dir = c.root + name;
    if (!c.watched.count(dir)) {
      if (!c.watcher.watch(dir)) return {std::move(f), 0};
      c.watched.insert(dir);
      // An entry made between the open and the watch would change the directory's time
      // unseen; from here on every change is an event.
      if (statFile(f->fd, &f->st) != 0) return {std::move(f), 0};
    }
  }
  if (f->hasData && c.dataBytes + f->data.size() > c.dataBudget) {
    // Over the budget: kept open without its bytes, and read per request. Nobody else
    // holds this entry yet.
    f->hasData = false;
    std::string().swap(f->data);
  }
  if (f->st.regular && f->hasData && (!keepFilesOpen() || f->st.size < kSendFromFileMin)) {
    // Its bytes, type and time are all a request needs of it: nothing reads the file again.
    closeFile(f->fd);
    f->fd = -1;
  } else if (f->st.regular && !keepFilesOpen()) {
    return {std::move(f), 0};
  }
  const bool holdsFd = f->fd >= 0;
  if (c.entries.size() >= c.capacity || c.fileWatches > 2 * c.capacity) {
    c.dropAll();
  } else if (holdsFd && c.fdEntries >= c.fdCapacity) {
    c.dropHolders();
  }
  if (c.generation != gen) return {std::move(f), 0};
  if (c.entries.emplace(name, f).second) {
    c.dataBytes += f->data.size();
    c.fdEntries += holdsFd;
  }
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
  if (c.stale()) c.dropAll();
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

std::shared_ptr<const Listing> FileCache::SharedListing(const std::string& name, ListingTicket& ticket) {
  Impl& c = *impl_;
  if (!c.share) return nullptr;
  ListingShare::Impl& s = *c.share;
  for (;;) {
    std::unique_lock lock(s.mu);
    auto it = s.pages.find(name);
    if (it != s.pages.end() && it->second.flight != 0) {
      // Rendered by another request right now: its page is this one's too.
      const uint64_t flight = it->second.flight;
      s.rendered.wait(lock, [&] {
        auto at = s.pages.find(name);
        return at == s.pages.end() || at->second.flight != flight;
      });
      continue;
    }
    std::shared_ptr<const Listing> l;
    if (it != s.pages.end()) l = it->second.held ? it->second.held : it->second.page.lock();
    if (!l) {
      if (!ticket.keepable) return nullptr;
      ListingShare::Impl::sharedPage& p = it != s.pages.end() ? it->second : s.pages[name];
      s.drop(p);
      p.owner = &c;
      p.generation = ticket.generation;
      p.flight = ticket.flight = ++s.flights;
      p.page.reset();
      s.sweep();
      return nullptr;
    }
    Impl* owner = it->second.owner;
    const uint64_t gen = it->second.generation;
    lock.unlock();
    // Taken after this request's ticket: the page is the directory as it is now, and this
    // cache hears of every change from the ticket on, so it may keep the page as its own.
    if (owner->current(gen)) {
      KeepListing(name, ticket, l);
      return l;
    }
    lock.lock();
    it = s.pages.find(name);
    if (it != s.pages.end() && it->second.owner == owner && it->second.generation == gen && it->second.flight == 0) {
      s.drop(it->second);
      s.pages.erase(it);
    }
  }
}

void FileCache::EndListing(const std::string& name, ListingTicket& ticket, std::shared_ptr<const Listing> l) {
  Impl& c = *impl_;
  if (ticket.flight != 0 && c.share) {
    ListingShare::Impl& s = *c.share;
    {
      std::lock_guard lock(s.mu);
      auto it = s.pages.find(name);
      if (it != s.pages.end() && it->second.flight == ticket.flight) {
        if (l) {
          it->second.flight = 0;
          it->second.page = l;
          // A page its cache keeps needs no hold of its own here.
          if (l->body.size() > c.listingBudget / 4) s.hold(it->second, l);
        } else {
          s.pages.erase(it);
        }
      }
    }
    ticket.flight = 0;
    s.rendered.notify_all();
  }
  if (l) KeepListing(name, ticket, std::move(l));
}

}  // namespace platform::http::internal
