// The logging library's line templates: any template text renders without fault, and a
// template without braces renders as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kettrin/buffer/buffer.hpp"
#include "scrollan/logging/internal.hpp"

using namespace scrollan::logging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view formatter(reinterpret_cast<const char*>(data), size);
  kettrin::Buffer level, time, file, out;
  level.WriteString("[INFO]");
  time.WriteString("2025/03/14 09:26:53");
  file.WriteString("main.cpp:42");
  parseAndFormatLog(formatter, out, level, time, file, "the message");
  if (formatter.find_first_of("{}") == std::string_view::npos && out.View() != formatter) std::abort();
  return 0;
}
