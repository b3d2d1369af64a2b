// The Windows side of platform/os/file.hpp. Names arrive as UTF-8 and go to the wide API
// calls as UTF-16. Log files are opened for appending only (every write lands at the end)
// and shared for reading, writing and deletion, so that they can be renamed and removed
// while open, as on Linux. System errors are reported as the errno value of the same
// cause (ErrnoFromSystem), so that their texts read alike on every system.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/error.hpp"
#include "platform/os/file.hpp"
#include "platform/os/utf16.hpp"

namespace platform::os {

namespace {

std::wstring wide(const std::string& s) { return Widen(s); }

std::error_code lastError() {
  return std::error_code(ErrnoFromSystem(GetLastError()), std::generic_category());
}

HANDLE handle(File f) { return reinterpret_cast<HANDLE>(f); }

std::error_code create(const std::string& path, DWORD access, DWORD share, DWORD disposition, File& f) {
  HANDLE h = CreateFileW(wide(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    f = kNoFile;
    return lastError();
  }
  f = reinterpret_cast<File>(h);
  return {};
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void fill(const BY_HANDLE_FILE_INFORMATION& bh, FileInfo& info) {
  info.size = static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
  // 100 ns ticks since 1601 to Unix seconds and nanoseconds.
  uint64_t t = (static_cast<uint64_t>(bh.ftLastWriteTime.dwHighDateTime) << 32) | bh.ftLastWriteTime.dwLowDateTime;
  int64_t since = static_cast<int64_t>(t) - 116444736000000000LL;
  int64_t sec = since / 10000000, rest = since % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  info.mtimeSec = sec;
  info.mtimeNsec = static_cast<int32_t>(rest * 100);
  info.isDir = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.id = {bh.dwVolumeSerialNumber, (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow};
}

}  // namespace

std::error_code OpenAppend(const std::string& path, File& f) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file,
  // whoever else appends to it.
  return create(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, OPEN_ALWAYS, f);
}

std::error_code OpenRead(const std::string& path, File& f) {
  return create(path, GENERIC_READ, kShareAll, OPEN_EXISTING, f);
}

std::error_code CreateTruncate(const std::string& path, File& f) {
  return create(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_ALWAYS, f);
}

std::error_code Close(File f) {
  if (!CloseHandle(handle(f))) return lastError();
  return {};
}

std::error_code Write(File f, const char* p, size_t n, size_t& written) {
  written = 0;
  DWORD w = 0;
  DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!WriteFile(handle(f), p, chunk, &w, nullptr)) return lastError();
  written = w;
  if (w == 0 && n > 0) return std::error_code(ENOSPC, std::generic_category());
  return {};
}

std::error_code Read(File f, char* p, size_t n, size_t& got) {
  got = 0;
  DWORD r = 0;
  DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!ReadFile(handle(f), p, chunk, &r, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) return {};
    return lastError();
  }
  got = r;
  return {};
}

std::error_code Truncate(File f, int64_t size) {
  // An appending handle may not set the end of the file; a second handle to the same file
  // (whatever its name is by now) may.
  HANDLE h = ReOpenFile(handle(f), GENERIC_WRITE, kShareAll, 0);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = size;
  std::error_code ec;
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) ec = lastError();
  CloseHandle(h);
  return ec;
}

std::error_code SyncData(File f) {
  if (!FlushFileBuffers(handle(f))) return lastError();
  return {};
}

std::error_code StatFile(File f, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(handle(f), &bh)) return lastError();
  fill(bh, info);
  FILE_STANDARD_INFO standard;
  if (GetFileInformationByHandleEx(handle(f), FileStandardInfo, &standard, sizeof standard)) {
    info.removed = standard.DeletePending != FALSE;
  }
  return {};
}

std::error_code StatPath(const std::string& path, FileInfo& info) {
  // Directories need backup semantics to be opened at all; a link is looked at itself.
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION bh;
  std::error_code ec;
  if (GetFileInformationByHandle(h, &bh)) {
    fill(bh, info);
  } else {
    ec = lastError();
  }
  CloseHandle(h);
  return ec;
}

bool Exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::error_code MakeDirAll(const std::string& dir) {
  if (GetFileAttributesW(wide(dir).c_str()) != INVALID_FILE_ATTRIBUTES) return {};
  // Each missing level in turn, from the top; a drive ("C:") or a share is never created.
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find_first_of("/\\", pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || (part.size() == 2 && part[1] == ':')) continue;
    std::wstring w = wide(part);
    if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      if (GetLastError() == ERROR_ACCESS_DENIED) return lastError();
      return {};
    }
  }
  return {};
}

std::error_code RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return lastError();
  return {};
}

std::error_code Remove(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) return lastError();
  return {};
}

std::error_code ListDir(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(wide(dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  std::error_code ec;
  do {
    std::string n = Narrow(fd.cFileName);
    if (n != "." && n != "..") names.push_back(std::move(n));
  } while (FindNextFileW(h, &fd));
  if (GetLastError() != ERROR_NO_MORE_FILES) ec = lastError();
  FindClose(h);
  return ec;
}

int64_t ReadAt(int fd, void* buf, size_t n, int64_t off, int* err) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buf, want, &got, &ov)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;
    if (err) {
      int m = ErrnoFromSystem(e);
      *err = m < 0 ? EIO : m;
    }
    return -1;
  }
  return got;
}

}  // namespace platform::os
