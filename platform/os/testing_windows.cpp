#include "platform/os/testing.hpp"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <time.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "platform/os/utf16.hpp"

namespace platform::os::testing {

int DupFd(int fd) { return _dup(fd); }
int Dup2Fd(int from, int to) { return _dup2(from, to); }
int CloseFd(int fd) { return _close(fd); }
int PipeFds(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }
long ReadFd(int fd, char* p, unsigned n) { return _read(fd, p, n); }
int OpenReadFd(const std::string& path) { return _wopen(Widen(path).c_str(), _O_RDONLY | _O_BINARY); }

// The C library's TZ syntax; it knows no rules for the daylight-saving changes and takes
// those of the United States.
void SetTimeZone(const char* tz) {
  _putenv_s("TZ", tz);
  _tzset();
}

// Windows has no per-process file size limit.
bool SetFileSizeLimit(uint64_t) { return false; }
void RestoreFileSizeLimit() {}

// Windows reports these causes with its own codes, which map to these texts.
const char* NameTooLongText() { return "No such file or directory"; }
const char* OpenDirectoryText() { return "Permission denied"; }
const char* PathThroughFileText() { return "No such file or directory"; }

// Wine's ntdll, and only Wine's, exports its version.
bool RunsUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Any account may listen on any port.
bool LowPortsNeedPrivilege() { return false; }

// Windows keeps a removed file's name while it is open (Wine never reports it pending), and
// a directory holding an open file cannot be removed at all.
bool OpenFilesCanBeRemoved() { return false; }

bool CanSpawnSelf() { return true; }

namespace {

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// blanks or quotes (or is empty); backslashes count only in front of a quote.
void appendArg(std::wstring* line, const std::wstring& arg) {
  if (!line->empty()) line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(arg);
    return;
  }
  line->push_back(L'"');
  for (size_t i = 0;; i++) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      i++;
      backslashes++;
    }
    if (i == arg.size()) {
      line->append(backslashes * 2, L'\\');  // the closing quote follows
      break;
    }
    if (arg[i] == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    line->push_back(arg[i]);
  }
  line->push_back(L'"');
}

bool lessIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
    return std::towupper(x) < std::towupper(y);
  });
}

}  // namespace

int64_t SpawnSelf(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return -1;
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  std::wstring line;
  appendArg(&line, exe);
  for (const std::string& a : args) appendArg(&line, Widen(a));
  // The block is a run of NAME=value strings, each ended by a NUL, the whole by one more;
  // the system expects them sorted by name without regard to case.
  std::vector<std::wstring> vars;
  for (const std::string& e : env) vars.push_back(Widen(e));
  std::stable_sort(vars.begin(), vars.end(), lessIgnoringCase);
  std::wstring block;
  for (const std::wstring& v : vars) {
    block += v;
    block.push_back(L'\0');
  }
  if (vars.empty()) block.push_back(L'\0');
  block.push_back(L'\0');

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                      nullptr, &si, &pi)) {
    return -1;
  }
  CloseHandle(pi.hThread);
  // The process handle is the child's id: it keeps the exit status until WaitChild reads it.
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(pi.hProcess));
}

int WaitChild(int64_t child) {
  const HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(child));
  DWORD code = 0;
  const bool ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return ok ? static_cast<int>(code) : -1;
}

// The status a process ended by the task manager or taskkill /f reports.
void KillChild(int64_t child) { TerminateProcess(reinterpret_cast<HANDLE>(static_cast<intptr_t>(child)), 1); }

}  // namespace platform::os::testing
