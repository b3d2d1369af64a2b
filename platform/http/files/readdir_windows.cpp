// Directory entries on Windows: a fresh enumeration by the directory's own path, so that
// requests listing the same open directory at once do not share a position.
#include <windows.h>
#include <io.h>

#include <algorithm>

#include "kettrin/error.hpp"
#include "platform/http/files/internal/static.hpp"
#include "platform/os/error.hpp"
#include "platform/os/utf16.hpp"

namespace platform::http::internal {

Error readDirNames(int fd, std::vector<std::pair<std::string, bool>>* out) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, path.data(), MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= MAX_PATH) {
    path.resize(n);
    n = GetFinalPathNameByHandleW(h, path.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (n == 0) return Error("readdirent: " + os::SystemErrorText(GetLastError()));
  path.resize(n);
  if (path.back() != L'\\') path += L'\\';
  path += L'*';
  WIN32_FIND_DATAW d;
  HANDLE f = FindFirstFileExW(path.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return Error();
    return Error("readdirent: " + os::SystemErrorText(e));
  }
  Error err;
  do {
    std::wstring_view name = d.cFileName;
    if (name == L"." || name == L"..") continue;
    out->emplace_back(os::Narrow(name), (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileW(f, &d));
  DWORD e = GetLastError();
  if (e != ERROR_NO_MORE_FILES) err = Error("readdirent: " + os::SystemErrorText(e));
  FindClose(f);
  return err;
}

}  // namespace platform::http::internal
