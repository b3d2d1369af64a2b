// Per-route request filters: a hook for requests whose file does not exist, a filter on
// the file suffix of the request URI and a table of regular expressions over it.
//
// Filters are read by every request of their route, concurrently, and their suffix set and
// pattern table may change while the server runs (from a hook, say): both are `mapl`
// maps, whose readers never wait for a writer. The two hooks of a Filter
// (SetNotFoundHandler, SetSuffixHandler) are fixed once a route using the Filter is
// mounted.
//
// The suffix filter and the pattern table see the request target as the client sent it:
// percent-escapes are not decoded, so "/notes.txt%2Ebak" has no "bak" suffix and a pattern
// written for "/admin" does not match "/%61dmin", while the file server opens the decoded
// path. They tidy up answers; they are no access control. To refuse files, keep them out of
// the served directory, or decide in a hook on the decoded path (Request::Url.Path, after
// platform::http::CleanPath), as examples/static-site does.
//
// A filter hook returns true when it has answered the request, which then ends. Hooks run
// on the request's task, concurrently for different requests; they must never swallow
// boost::context::detail::forced_unwind (a bare `catch (...)` without rethrow).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"

namespace mirel {

// A filter hook: true when it has answered the request.
using FilterFunc = std::function<bool(platform::http::ResponseWriter&, platform::http::Request&)>;

// Hash and equality that let an unordered map of std::string be searched with a
// string_view, so that a lookup on the request path allocates nothing.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct textEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// A concurrent map with a counted length. Readers (Has, Load, Range, Len) take no lock
// and never wait: they work on an immutable snapshot. Writers copy the snapshot under
// `mux` and publish the copy. A walk sees the entries of the snapshot it started with,
// each at most once. Meant for small tables that are read far more often than they change.
//
// Reclaiming replaced snapshots: a reader announces itself in `readers` for the few
// instructions in which it picks up the current snapshot (Range takes a reference of its
// own and walks outside that window). A writer frees the snapshots it replaced once it
// sees no reader in the window; the counter and the pointer are sequentially consistent,
// so a reader counted as absent can only pick up the newer snapshot.
template <class K, class V>
class mapl {
  using table = std::unordered_map<K, V, textHash, textEqual>;
  struct holder {
    std::shared_ptr<const table> t;
  };

 public:
  mapl() : m(new holder{std::make_shared<const table>()}), mux(std::make_shared<std::mutex>()) {}
  ~mapl() {
    delete m.load();
    for (holder* h : retired) delete h;
  }
  mapl(const mapl&) = delete;
  mapl& operator=(const mapl&) = delete;

  bool Has(std::string_view key) const {
    window w(this);
    return w.t().find(key) != w.t().end();
  }
  // The value of key, and whether it was there.
  std::pair<V, bool> Load(std::string_view key) const {
    window w(this);
    auto it = w.t().find(key);
    if (it == w.t().end()) return {V{}, false};
    return {it->second, true};
  }
  int64_t Len() const { return len.load(std::memory_order_acquire); }
  // Calls fn(key, value) for each entry until fn returns false. fn may change the map.
  template <class F>
  void Range(F&& fn) const {
    std::shared_ptr<const table> t;
    {
      window w(this);
      t = w.h->t;
    }
    for (const auto& [k, v] : *t) {
      if (!fn(k, v)) return;
    }
  }
  // Adds the entry, or replaces the value of an existing key.
  void Store(K key, V value) {
    std::lock_guard lock(*mux);
    auto t = std::make_shared<table>(*m.load()->t);
    (*t)[std::move(key)] = std::move(value);
    publish(std::move(t));
  }
  // Adds the entry unless the key has one; returns the value now stored and whether it was
  // there already.
  std::pair<V, bool> LoadOrStore(K key, V value) {
    std::lock_guard lock(*mux);
    const table& cur = *m.load()->t;
    if (auto it = cur.find(key); it != cur.end()) return {it->second, true};
    auto t = std::make_shared<table>(cur);
    t->emplace(std::move(key), value);
    publish(std::move(t));
    return {std::move(value), false};
  }
  void Del(std::string_view key) {
    std::lock_guard lock(*mux);
    const table& cur = *m.load()->t;
    if (cur.find(key) == cur.end()) return;
    auto t = std::make_shared<table>(cur);
    t->erase(t->find(key));
    publish(std::move(t));
  }

 private:
  // The reader's window: the snapshot it picked up stays alive until the window closes.
  class window {
   public:
    explicit window(const mapl* map) : map_(map) {
      map_->readers.fetch_add(1);
      h = map_->m.load();
    }
    ~window() { map_->readers.fetch_sub(1, std::memory_order_release); }
    window(const window&) = delete;
    window& operator=(const window&) = delete;
    const table& t() const { return *h->t; }
    holder* h;

   private:
    const mapl* map_;
  };

  // Under mux.
  void publish(std::shared_ptr<table> t) {
    auto n = static_cast<int64_t>(t->size());
    retired.push_back(m.exchange(new holder{std::move(t)}));
    // The counter follows the snapshot; a reader may briefly see one before the other,
    // which only decides whether it looks at the map at all.
    len.store(n, std::memory_order_release);
    if (readers.load() == 0) {
      for (holder* h : retired) delete h;
      retired.clear();
    }
  }

  std::atomic<holder*> m;
  std::atomic<int64_t> len{0};
  std::shared_ptr<std::mutex> mux;
  mutable std::atomic<int64_t> readers{0};
  std::vector<holder*> retired;  // under mux
};

// True when pattern compiles as a regular expression (RE2 syntax) and matches anywhere in
// subject. A pattern that does not compile never matches. Compiled patterns are cached.
bool matchString(std::string_view pattern, std::string_view subject);

// A route's filters. Make one with NewFilter, set its hooks, add suffixes and patterns,
// and pass it when registering a route (Mirel::HandleStaticFilter, Mirel::Handle,
// Mirel::HandleFunc). Suffixes and patterns may be added and removed at any time;
// SetNotFoundHandler and SetSuffixHandler throw std::logic_error once a route using the
// Filter has been mounted.
class Filter {
 public:
  Filter() = default;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Called on a static-file route when the requested file does not exist; may be empty.
  FilterFunc notFoundhandler;
  // File suffixes (without the dot) the suffix filter reacts to; the values are unused.
  std::shared_ptr<mapl<std::string, int8_t>> suffixMap = std::make_shared<mapl<std::string, int8_t>>();
  // Called when the request URI's suffix is in suffixMap.
  FilterFunc suffixHandler;
  // Regular expression over the request URI, and the hook for requests it matches.
  std::shared_ptr<mapl<std::string, FilterFunc>> matchMap = std::make_shared<mapl<std::string, FilterFunc>>();

  // Sets the hook for requests whose file does not exist (static-file routes only).
  // Throws std::invalid_argument for an empty hook.
  Filter& SetNotFoundHandler(FilterFunc hook);
  // Sets the hook for requests whose URI ends in one of the suffixes. Throws
  // std::invalid_argument for an empty hook.
  Filter& SetSuffixHandler(FilterFunc hook);
  // Adds a suffix, compared exactly and with case with the text after the last "." of the
  // request URI (query cut off): "js" reacts to /app.js, not /app.JS. Throws
  // std::invalid_argument for a suffix holding "." and std::logic_error when no suffix
  // handler is set.
  Filter& AddSuffix(std::string suffix);
  Filter& DelSuffix(std::string_view suffix);
  // Adds (or replaces) a pattern: hook runs for requests whose URI (query cut off, route
  // prefix kept) the regular expression matches anywhere; anchor it with ^ or $ as needed.
  // A pattern that does not compile is accepted and never matches. Several patterns may
  // match one request; they are tried in no fixed order until a hook returns true. Throws
  // std::invalid_argument for an empty hook.
  Filter& AddMatch(std::string pattern, FilterFunc hook);
  Filter& DelMatch(std::string_view pattern);

  // True when the suffix hook answered the request.
  bool _processSuffix(std::string_view uri, platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // True when a pattern hook answered the request.
  bool _processGlobal(std::string_view uri, platform::http::ResponseWriter& w, platform::http::Request& r) const;

  // Fixes the hooks; called when a route using the Filter is mounted.
  void _freeze() { _frozen.store(true, std::memory_order_release); }

 private:
  void checkNotFrozen(const char* what) const;

  std::atomic<bool> _frozen{false};
  std::mutex _setMutex;  // orders AddSuffix against SetSuffixHandler
};

std::shared_ptr<Filter> NewFilter();

}  // namespace mirel
