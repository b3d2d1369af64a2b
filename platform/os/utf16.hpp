// Names are UTF-8 inside the program and UTF-16 only at the calls of the Windows API.
#pragma once

#ifdef _WIN32
#include <string>
#include <string_view>

namespace platform::os {

// False when s is not valid UTF-8 (no name of the system can be meant by it).
bool Widen(std::string_view s, std::wstring* out);
std::wstring Widen(std::string_view s);  // invalid sequences become U+FFFD
std::string Narrow(std::wstring_view s);

}  // namespace platform::os
#endif
