// Windows reports failures as GetLastError/WSAGetLastError codes and words errno values
// differently from Linux; both are brought to the Linux texts here, in one place.
#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/os/error.hpp"

namespace platform::os {

// The listed values get fixed Linux wordings, and the rest fall through to the C runtime's own
// text. A value added to ErrnoFromSystem needs a case here too if its message is to read as on
// Linux.
std::string ErrorText(int err) {
  switch (err) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case EINTR: return "Interrupted system call";
    case EIO: return "Input/output error";
    case EBADF: return "Bad file descriptor";
    case EAGAIN: return "Resource temporarily unavailable";
    case ENOMEM: return "Cannot allocate memory";
    case EACCES: return "Permission denied";
    case EEXIST: return "File exists";
    case EXDEV: return "Invalid cross-device link";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case ENFILE: return "Too many open files in system";
    case EMFILE: return "Too many open files";
    case EFBIG: return "File too large";
    case ENOSPC: return "No space left on device";
    case EROFS: return "Read-only file system";
    case EPIPE: return "Broken pipe";
    case ENAMETOOLONG: return "File name too long";
    case ENOTEMPTY: return "Directory not empty";
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    case ECONNABORTED: return "Software caused connection abort";
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset by peer";
    case ENOBUFS: return "No buffer space available";
    case ENOTCONN: return "Transport endpoint is not connected";
    case ETIMEDOUT: return "Connection timed out";
    // A case of its own, since Windows gives EWOULDBLOCK another number than EAGAIN. On Linux the
    // two are equal, and the switch would not compile with both.
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    default: break;
  }
  return std::strerror(err);
}

// Many codes share one errno value, so the original code cannot be recovered from the result. The
// -1 for an unlisted code (0 included) cannot clash with an errno value, as those are positive;
// SystemErrorText tests the sign.
int ErrnoFromSystem(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    // A file that another process holds open without sharing, or has locked, is reported as a lack
    // of permission.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case WSAEACCES:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
    case WSAEMFILE:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
    case WSAEINVAL:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
    case WSAENAMETOOLONG:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    // ERROR_NO_DATA is what a write gets when the pipe is being closed at the other end.
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case WSAESHUTDOWN:
      return EPIPE;
    case ERROR_NETNAME_DELETED:
    case WSAECONNRESET:
      return ECONNRESET;
    case ERROR_CONNECTION_ABORTED:
    case WSAECONNABORTED:
      return ECONNABORTED;
    case ERROR_CONNECTION_REFUSED:
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAETIMEDOUT:
    case ERROR_SEM_TIMEOUT:
      return ETIMEDOUT;
    // Mapped to EAGAIN and not to EWOULDBLOCK, so that a caller has one value to compare with;
    // ErrorText words both alike.
    case WSAEWOULDBLOCK:
      return EAGAIN;
    case WSAEINTR:
      return EINTR;
    case WSAEBADF:
    case WSAENOTSOCK:
      return EBADF;
    default:
      return -1;
  }
}

// For example, ERROR_SHARING_VIOLATION becomes EACCES and so "Permission denied", without asking
// the system. Only a code that maps to -1 goes on to FormatMessageW.
std::string SystemErrorText(unsigned long code) {
  int e = ErrnoFromSystem(code);
  if (e >= 0) return ErrorText(e);
  wchar_t* msg = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in msg, hence the
  // cast of &msg. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments
  // are passed for them. The result n counts UTF-16 units without the terminator, and is 0 on
  // failure, for instance when there is no English text for the code.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string out;
  if (n > 0 && msg) {
    // The first call only measures the UTF-8 length and the second fills the string. As n is
    // passed explicitly, no terminator is counted or written.
    int len = WideCharToMultiByte(CP_UTF8, 0, msg, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, msg, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    // System messages usually end in a full stop and a line break, which would split a log line or
    // a message that embeds them: "Some text.\r\n" becomes "Some text".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
      out.pop_back();
  }
  // The buffer belongs to this function once FormatMessageW has allocated it; out holds its own
  // copy by now.
  if (msg) LocalFree(msg);
  if (out.empty()) out = "system error " + std::to_string(code);
  return out;
}

}  // namespace platform::os
