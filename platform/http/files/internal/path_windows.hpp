// Paths as the Windows API takes them, shared by the file server's Windows parts.
#pragma once

#include <string>

namespace platform::http::internal {

// The long, absolute form of a UTF-8 path ("\\?\C:\..." or "\\?\UNC\server\share\..."), for
// the API calls that take any length and do no rewriting of their own; empty when the path
// cannot be named so.
std::wstring longPath(const std::string& path);

}  // namespace platform::http::internal
