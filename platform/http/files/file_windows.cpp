// Files on Windows: handles opened by UTF-16 name behind C runtime descriptors, and the
// checks that keep a request inside the root. Windows gives a name more ways to reach a
// file than Linux does (alternate data streams, device names, 8.3 short names, trailing
// dots and spaces dropped, "\" as a separator); each of those is refused here, so that a
// request gets the file Linux would give it or none.
#include <windows.h>
#include <io.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <string_view>

#include "platform/http/files/internal/file.hpp"
#include "platform/http/files/internal/path_windows.hpp"
#include "platform/os/error.hpp"
#include "platform/os/utf16.hpp"

namespace platform::http::internal {

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// A name the system would take for a device, whatever its extension ("NUL", "aux.txt").
bool deviceName(std::string_view part) {
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto n : kNames)
    if (iequal(base, n)) return true;
  if (base.size() == 4 && (iequal(base.substr(0, 3), "COM") || iequal(base.substr(0, 3), "LPT")) &&
      base[3] >= '0' && base[3] <= '9')
    return true;
  // COM¹, COM², COM³ and the LPT ones: the superscript digits in UTF-8.
  if (base.size() == 5 && (iequal(base.substr(0, 3), "COM") || iequal(base.substr(0, 3), "LPT")) &&
      static_cast<unsigned char>(base[3]) == 0xC2 &&
      (static_cast<unsigned char>(base[4]) == 0xB9 || static_cast<unsigned char>(base[4]) == 0xB2 ||
       static_cast<unsigned char>(base[4]) == 0xB3))
    return true;
  return false;
}

}  // namespace

// True when no part of the clean name can mean something other than the file of that name.
bool plainNames(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
      return false;
  }
  while (!name.empty()) {
    if (name.front() == '/') {
      name.remove_prefix(1);
      continue;
    }
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part != "." && part != ".." && (part.back() == '.' || part.back() == ' ')) return false;
    if (deviceName(part)) return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash);
  }
  return true;
}

namespace {

std::wstring fullPath(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

// The long form of the absolute path, for the API calls that take any length and do no
// rewriting of their own ("\\?\C:\..." or "\\?\UNC\server\share\...").
std::wstring verbatim(const std::wstring& abs) {
  if (abs.starts_with(L"\\\\?\\")) return abs;
  if (abs.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + abs.substr(2);
  return L"\\\\?\\" + abs;
}

std::string finalPath(HANDLE h) {
  wchar_t small[MAX_PATH];
  DWORD n = GetFinalPathNameByHandleW(h, small, MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  std::wstring w;
  if (n >= MAX_PATH) {
    w.resize(n);
    n = GetFinalPathNameByHandleW(h, w.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    w.resize(n);
  } else {
    w.assign(small, n);
  }
  if (n == 0) return {};
  if (w.starts_with(L"\\\\?\\UNC\\")) w = L"\\\\" + w.substr(8);
  else if (w.starts_with(L"\\\\?\\")) w = w.substr(4);
  std::string out = os::Narrow(w);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

time_t unixTime(const FILETIME& ft) {
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpoch = 116444736000000000ULL;  // 1601 to 1970 in 100 ns steps
  return t < kEpoch ? 0 : static_cast<time_t>((t - kEpoch) / 10000000ULL);
}

}  // namespace

int openFile(const std::string& root, const std::string& name, int* fd) {
  *fd = -1;
  if (!plainNames(name)) return ENOENT;
  std::wstring wroot, wname;
  if (!os::Widen(root.empty() ? "/" : root, &wroot) || !os::Widen(name, &wname)) return ENOENT;
  std::replace(wroot.begin(), wroot.end(), L'/', L'\\');
  std::replace(wname.begin(), wname.end(), L'/', L'\\');
  std::wstring base = fullPath(wroot);
  if (base.empty()) return ENOENT;
  while (base.size() > 3 && base.back() == L'\\') base.pop_back();
  if (!base.empty() && base.back() == L'\\') base.pop_back();
  std::wstring path = verbatim(base + wname);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    int e = os::ErrnoFromSystem(GetLastError());
    return e < 0 ? EIO : e;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return ENOENT;
  }
  // An 8.3 short name ("PROGRA~1") reaches a file under another name: only the name the
  // file has is served.
  if (name.find('~') != std::string::npos) {
    std::wstring dir = base;
    size_t pos = 0;
    while (pos < wname.size()) {
      size_t next = wname.find(L'\\', pos + 1);
      std::wstring part = wname.substr(pos + 1, next == std::wstring::npos ? std::wstring::npos : next - pos - 1);
      dir += L"\\" + part;
      if (part.find(L'~') != std::wstring::npos) {
        WIN32_FIND_DATAW fd_{};
        HANDLE f = FindFirstFileW(verbatim(dir).c_str(), &fd_);
        bool longName = f != INVALID_HANDLE_VALUE && CompareStringOrdinal(fd_.cFileName, -1, part.c_str(), -1, TRUE) == CSTR_EQUAL;
        if (f != INVALID_HANDLE_VALUE) FindClose(f);
        if (!longName) {
          CloseHandle(h);
          return ENOENT;
        }
      }
      if (next == std::wstring::npos) break;
      pos = next;
    }
  }
  *fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (*fd < 0) {
    CloseHandle(h);
    return EMFILE;
  }
  return 0;
}

int statFile(int fd, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(handleOf(fd), &bi)) {
    int e = os::ErrnoFromSystem(GetLastError());
    return e < 0 ? EIO : e;
  }
  info->size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  info->mtime = unixTime(bi.ftLastWriteTime);
  info->dir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->regular = !info->dir;
  info->links = bi.nNumberOfLinks;
  return 0;
}

void closeFile(int fd) { _close(fd); }

std::string normalRoot(std::string root) {
  std::replace(root.begin(), root.end(), '\\', '/');
  return root;
}

std::string absolutePath(const std::string& path) {
  std::wstring w = os::Widen(path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  std::string out = os::Narrow(fullPath(w));
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

size_t topLength(const std::string& abs) {
  if (abs.size() >= 3 && abs[1] == ':' && abs[2] == '/') return 3;
  if (!abs.starts_with("//")) return 0;
  // A share is the top of its tree: "//server/share/".
  size_t server = abs.find('/', 2);
  if (server == std::string::npos || server == 2) return 0;
  size_t share = abs.find('/', server + 1);
  return share == std::string::npos ? abs.size() : share + 1;
}

std::wstring longPath(const std::string& path) {
  std::wstring w;
  if (!os::Widen(path, &w)) return {};
  std::replace(w.begin(), w.end(), L'/', L'\\');
  std::wstring full = fullPath(w);
  return full.empty() ? full : verbatim(full);
}

std::string resolvedPath(const std::string& path) {
  std::wstring p = longPath(path);
  if (p.empty()) return {};
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out = finalPath(h);
  CloseHandle(h);
  return out;
}

bool openedAt(int fd, const std::string& path) {
  std::string p = finalPath(handleOf(fd));
  return !p.empty() && CompareStringOrdinal(os::Widen(p).c_str(), -1, os::Widen(path).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// A file held open, even shared for deletion, cannot be replaced by a rename under Wine (it
// is refused), and its removal waits for the last handle to close, unseen by anyone watching
// the directory until then (Windows before its POSIX-style deletes does the same). A cache
// that held files open would keep serving a removed file and stand in the way of deploys.
bool keepFilesOpen() { return false; }

// The C runtime keeps at most 2048 descriptors by default.
size_t openFileBudget() { return 256; }

}  // namespace platform::http::internal

namespace platform::http {

bool FileMissing(const std::string& path) {
  // The root may be written with "\\" and a drive; the names below it are checked as the
  // file server checks them.
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t start = p.size() >= 2 && p[1] == ':' ? 2 : 0;
  if (!internal::plainNames(std::string_view(p).substr(start))) return true;
  std::wstring w;
  if (!os::Widen(path, &w)) return true;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) return false;
  int e = os::ErrnoFromSystem(GetLastError());
  return e == ENOENT;
}

}  // namespace platform::http
