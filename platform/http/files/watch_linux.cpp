// The cache's change watcher on Linux: inotify. Events are queued by the kernel within the
// call that makes the change, so a request that asks after the change returned sees it.
//
// Asking costs a read of the queue, a system call, on every request. To spare it, the queue
// is armed to raise SIGIO at the thread that owns the cache (the io thread that made it) the
// moment an event is queued. The kernel delivers a signal aimed at a thread before that
// thread next returns from any system call, so once the owner has read a request (a system
// call made after the change), the handler has already counted the signal: on the owner a
// count that has not moved since the last drain means an empty queue, with no window. Any
// other thread, or an owner that cannot take the signal, reads the queue as before.
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/http/files/internal/watch.hpp"

namespace platform::http::internal {
namespace {

// Raised by every armed queue; a queue's owner drains when the count moved since it last did.
std::atomic<uint64_t> g_signals{0};
struct sigaction g_previous {};

// Threads are told apart by a number never reused, unlike their ids.
std::atomic<uint64_t> g_lastThread{0};
constinit thread_local uint64_t t_thread = 0;

uint64_t threadNumber() {
  if (t_thread == 0) t_thread = g_lastThread.fetch_add(1, std::memory_order_relaxed) + 1;
  return t_thread;
}

void onSignal(int sig, siginfo_t* info, void* context) {
  g_signals.fetch_add(1, std::memory_order_seq_cst);
  // SIGIO may be the program's too (its own descriptors): it still gets every one.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(sig);
  }
}

// Installs the handler once. Not when the program ignores SIGIO: that is its choice to keep.
bool signalReady() {
  static const bool ready = [] {
    struct sigaction now {};
    if (sigaction(SIGIO, nullptr, &now) != 0) return false;
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) return false;
    g_previous = now;
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGIO, &sa, nullptr) == 0;
  }();
  return ready;
}

// inotify sees only what is done through this machine's own calls: on a network or shared
// file system (NFS, SMB, FUSE mounts such as sshfs or virtiofs, 9p shares of a VM or WSL's
// Windows drives, cluster file systems) a change made elsewhere is never reported, nor is
// one of the kernel's own files (/proc, /sys). Nothing on them may be kept.
bool reportsEveryChange(const std::string& dir) {
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
    case OCFS2_SUPER_MAGIC:
    case 0x01161970ul:  // GFS2
    case 0x0BD00BD0ul:  // Lustre
    case 0x20030528ul:  // OrangeFS
    case 0x786F4256ul:  // VirtualBox shared folders
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
      return false;
    default:
      return true;
  }
}

bool signalBlockedHere() {
  sigset_t mask;
  return pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGIO) == 1;
}

}  // namespace

struct changeWatcher::State {
  int fd = -1;
  std::unordered_map<int, std::string> only;
  uint64_t owner = 0;      // the thread the queue raises its signal at
  bool armed = false;      // this queue raises it
  bool unarmable = false;  // the owner cannot take the signal: it reads the queue instead
  uint64_t seen = 0;       // the count when the queue was last drained
};

changeWatcher::changeWatcher() : s_(std::make_unique<State>()) {
  s_->owner = threadNumber();
  reset();
}

changeWatcher::~changeWatcher() {
  if (s_->fd >= 0) close(s_->fd);
}

bool changeWatcher::usable() const { return s_->fd >= 0; }

bool changeWatcher::reportsAtOnce() { return true; }

bool changeWatcher::watch(const std::string& dir, const std::string& only) {
  if (s_->fd < 0) return false;
  constexpr uint32_t kNames = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                              IN_MOVE_SELF;
  if (!reportsEveryChange(dir)) return false;
  // IN_ATTRIB, and not IN_MODIFY: a write into an entry raises the latter only.
  int wd = inotify_add_watch(s_->fd, dir.c_str(), (only.empty() ? kNames | IN_ATTRIB : kNames) | IN_ONLYDIR);
  if (wd < 0) return false;
  if (!only.empty()) s_->only[wd] = only;
  return true;
}

bool changeWatcher::watchFile(const std::string& dir, const std::string& name) {
  if (s_->fd < 0) return false;
  // Not followed: a symlink is never kept, and the watch must not land on what it points at.
  // Its directory's watch reports the name being replaced, so the file opened is the one
  // watched as long as no change is reported.
  std::string path = dir == "/" ? "/" + name : dir + "/" + name;
  return inotify_add_watch(s_->fd, path.c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW) >= 0;
}

bool changeWatcher::changed() {
  if (s_->fd < 0) return true;
  if (threadNumber() == s_->owner) {
    if (s_->armed) {
      uint64_t n = g_signals.load(std::memory_order_seq_cst);
      if (n == s_->seen) return false;
      s_->seen = n;  // before the drain: a signal from here on means another look
    } else if (!s_->unarmable) {
      // Armed on the owner itself, whose id is sure to be alive. What was queued before
      // arming raised nothing: the drain below takes it. An owner that cannot take the
      // signal is not asked again on every request.
      f_owner_ex to{F_OWNER_TID, static_cast<pid_t>(gettid())};
      int fl = -1;
      s_->unarmable = !signalReady() || signalBlockedHere() || (fl = fcntl(s_->fd, F_GETFL)) < 0;
      if (!s_->unarmable && fcntl(s_->fd, F_SETOWN_EX, &to) == 0 && fcntl(s_->fd, F_SETSIG, SIGIO) == 0 &&
          fcntl(s_->fd, F_SETFL, fl | O_ASYNC) == 0) {
        s_->armed = true;
        s_->seen = g_signals.load(std::memory_order_seq_cst);
      } else {
        s_->unarmable = true;
      }
    }
  }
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
  s_->armed = false;
  s_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

}  // namespace platform::http::internal
