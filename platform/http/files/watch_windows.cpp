// The cache's change watcher on Windows: ReadDirectoryChangesW on one handle per watched
// directory, each with a read kept pending. Asking costs no system call: a completed read
// shows in its OVERLAPPED, which the system writes, so a request looks at memory only, and
// reaches the system only when a read has completed (to re-arm it) or on reset.
//
// The window, plainly: the report of a change is not guaranteed to be there by the time the
// call that made the change returns. The system completes the read on its own schedule
// (Wine learns of changes from inotify in its server process and completes the read in the
// thread that queued it a little later still; a change made by another process reaches it
// later than one made in this one). A request that arrives in that window can be answered
// from what was there before the change. Once the read has completed, the next request
// drops the cache and sees the change: never stale once reported, which is the promise
// here, weaker than inotify's "never stale once the change returned" on Linux.
//
// What is reported: a whole directory's names, and the sizes, write times, attributes,
// creation times and security of the entries watched in it (its files kept, and its
// subdirectories watched themselves; the system reports every entry's, and the others'
// are passed over); for a watch of one name, that name's entry being made, removed or
// renamed. Changes below a watched directory are not (the cache watches each directory on a
// path). Changes are recorded between reads once the first one is queued, so a read queued
// after a completion loses nothing. A record's name may be the 8.3 short one: one with "~"
// counts for a watched name.
//
// The handle a watch holds is itself a limit. A directory cannot report its own removal (its
// read stays pending under Wine), only its parent can; but under Wine a directory removed by
// a Windows program while a handle to it is open is removed only when the last handle
// closes, and nothing is reported until then. A directory is only removed once empty, and
// emptying it is reported, so the cache lets go at the next request (closing the handle
// completes the removal before that request opens anything). An empty directory is not
// watched at all, so nothing under it or of it is kept: its removal would go unseen.
//
// Reads belong to the thread that queued them: when it exits, the system cancels them. A
// cancelled read completes like any other and is reported as a change (the cache starts over
// from the thread that asks), so a cache used from a thread that has gone is never stale.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/http/files/internal/path_windows.hpp"
#include "platform/http/files/internal/watch.hpp"
#include "platform/os/utf16.hpp"

namespace platform::http::internal {
namespace {

constexpr DWORD kNames = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr DWORD kAll = kNames | FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                       FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

// One watched directory. Its OVERLAPPED and buffer are written by the system until the
// read completes, so it never moves and is not freed while a read is pending.
struct dirWatch {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;   // as the cache named it
  std::wstring only;  // empty: the whole directory
  std::vector<std::wstring> entries;  // of a whole directory, those whose changes matter
  OVERLAPPED ov{};
  // Room for a burst of records on one name; a fuller burst completes with none, which
  // counts as a change.
  alignas(DWORD) char buf[4096];

  dirWatch() = default;
  dirWatch(const dirWatch&) = delete;
  dirWatch& operator=(const dirWatch&) = delete;

  ~dirWatch() {
    if (h == INVALID_HANDLE_VALUE) return;
    if (pending()) {
      CancelIoEx(h, &ov);
      DWORD n = 0;
      GetOverlappedResult(h, &ov, &n, TRUE);  // the buffer must outlive the cancelled read
    }
    CloseHandle(h);
  }

  bool arm() {
    ov = OVERLAPPED{};
    return ReadDirectoryChangesW(h, buf, sizeof buf, FALSE, only.empty() ? kAll : kNames, nullptr, &ov, nullptr) !=
           FALSE;
  }

  // The system writes Internal from another context (a kernel APC, or under Wine the
  // queueing thread): read it as such, and after it the buffer.
  bool pending() {
    return std::atomic_ref<ULONG_PTR>(ov.Internal).load(std::memory_order_acquire) ==
           static_cast<ULONG_PTR>(STATUS_PENDING);
  }

  static bool sameName(std::wstring_view a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
  }

  // Whether the completed read tells of a change that matters. A record is as long as its
  // name: that of a one-letter name is shorter than FILE_NOTIFY_INFORMATION, and under Wine
  // the next one may start at any even offset, so the fields are copied out rather than read
  // in place. Bytes that do not make whole records count as a change.
  bool matters() {
    DWORD n = 0;
    if (!GetOverlappedResult(h, &ov, &n, FALSE) || n == 0) return true;  // failed, cancelled or overflowed
    constexpr DWORD kHead = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    for (DWORD off = 0;;) {
      if (n - off < kHead) return true;
      DWORD next = 0, action = 0, nameBytes = 0;
      std::memcpy(&next, buf + off + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset), sizeof next);
      std::memcpy(&action, buf + off + offsetof(FILE_NOTIFY_INFORMATION, Action), sizeof action);
      std::memcpy(&nameBytes, buf + off + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength), sizeof nameBytes);
      if (nameBytes > n - off - kHead) return true;
      std::wstring name(nameBytes / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), buf + off + kHead, name.size() * sizeof(wchar_t));
      // A short name may stand for any entry.
      if (name.find(L'~') != std::wstring::npos) return true;
      if (!only.empty()) {
        if (sameName(name, only)) return true;
      } else if (action != FILE_ACTION_MODIFIED ||
                 std::any_of(entries.begin(), entries.end(), [&](const std::wstring& e) { return sameName(name, e); })) {
        return true;
      }
      if (next == 0) return false;
      if (next > n - off) return true;
      off += next;
    }
  }
};

// True when the directory holds nothing but "." and "..", or cannot be listed.
bool emptyDir(const std::wstring& dir) {
  WIN32_FIND_DATAW d;
  HANDLE f = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) return true;
  bool empty = true;
  do {
    std::wstring_view name = d.cFileName;
    empty = name == L"." || name == L"..";
  } while (empty && FindNextFileW(f, &d));
  FindClose(f);
  return empty;
}

}  // namespace

struct changeWatcher::State {
  std::vector<std::unique_ptr<dirWatch>> dirs;
  bool broken = false;  // a read could not be queued again: every ask reports a change

  // The watch of a whole directory, by the name it was watched under.
  dirWatch* find(const std::string& dir) {
    for (auto& d : dirs) {
      if (d->only.empty() && d->path == dir) return d.get();
    }
    return nullptr;
  }
};

changeWatcher::changeWatcher() : s_(std::make_unique<State>()) {}
changeWatcher::~changeWatcher() = default;

bool changeWatcher::usable() const { return true; }

bool changeWatcher::reportsAtOnce() { return false; }

bool changeWatcher::watch(const std::string& dir, const std::string& only) {
  if (!only.empty() && only.find('/') != std::string::npos) return false;
  std::wstring full = longPath(dir);
  auto d = std::make_unique<dirWatch>();
  if (full.empty() || (!only.empty() && !os::Widen(only, &d->only))) return false;
  // Shared every way, so that nobody is refused a rename or a removal for it (though Wine
  // puts a removal off, as said above).
  d->h = CreateFileW(full.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (d->h == INVALID_HANDLE_VALUE) return false;
  if (!d->arm()) return false;  // a file, say: d closes the handle, no read is pending
  // Not an empty directory: its removal would wait for this handle, unseen (see above).
  // Checked once the read is queued, so that it being emptied from here on is reported.
  if (emptyDir(full)) return false;
  d->path = dir;
  if (d->only.empty()) {
    // A directory's own status is reported by its parent's watch, as one of its entries.
    size_t slash = dir.find_last_of("/\\");
    if (slash != std::string::npos) {
      if (dirWatch* parent = s_->find(dir.substr(0, slash))) {
        std::wstring name;
        if (!os::Widen(dir.substr(slash + 1), &name)) return false;
        parent->entries.push_back(std::move(name));
      }
    }
  }
  s_->dirs.push_back(std::move(d));
  return true;
}

bool changeWatcher::watchFile(const std::string& dir, const std::string& name) {
  dirWatch* d = s_->find(dir);
  std::wstring wide;
  if (d == nullptr || !os::Widen(name, &wide)) return false;
  // Watched again after its entry was let go: one name is enough.
  if (std::none_of(d->entries.begin(), d->entries.end(), [&](const std::wstring& e) { return e == wide; }))
    d->entries.push_back(std::move(wide));
  return true;
}

bool changeWatcher::changed() {
  bool any = s_->broken;
  for (auto& d : s_->dirs) {
    if (d->pending()) continue;
    if (d->matters()) any = true;
    if (!d->arm()) s_->broken = any = true;
  }
  return any;
}

void changeWatcher::reset() {
  s_->dirs.clear();
  s_->broken = false;
}

}  // namespace platform::http::internal
