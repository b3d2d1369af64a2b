// The cache's change watcher on Linux: inotify. Events are queued by the kernel within the
// call that makes the change, so a request that asks after the change returned sees it.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "platform/http/internal/watch.hpp"

namespace platform::http::internal {

struct changeWatcher::State {
  int fd = -1;
  std::unordered_map<int, std::string> only;
};

changeWatcher::changeWatcher() : s_(std::make_unique<State>()) { reset(); }

changeWatcher::~changeWatcher() {
  if (s_->fd >= 0) close(s_->fd);
}

bool changeWatcher::usable() const { return s_->fd >= 0; }

bool changeWatcher::watch(const std::string& dir, const std::string& only) {
  if (s_->fd < 0) return false;
  constexpr uint32_t kNames = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                              IN_MOVE_SELF;
  constexpr uint32_t kAll = kNames | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
  int wd = inotify_add_watch(s_->fd, dir.c_str(), only.empty() ? kAll : kNames);
  if (wd < 0) return false;
  if (!only.empty()) s_->only[wd] = only;
  return true;
}

bool changeWatcher::changed() {
  if (s_->fd < 0) return true;
  alignas(inotify_event) char buf[4096];
  bool any = false;
  while (true) {
    ssize_t n = read(s_->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (any) continue;
      auto it = s_->only.find(ev->wd);
      if (it == s_->only.end() || (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        any = true;
      } else if (ev->len > 0 && it->second == ev->name) {
        any = true;
      }
    }
  }
}

void changeWatcher::reset() {
  if (s_->fd >= 0) close(s_->fd);
  s_->only.clear();
  s_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

}  // namespace platform::http::internal
