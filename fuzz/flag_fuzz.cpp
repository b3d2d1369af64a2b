// The option parser: arguments are the input split at NUL bytes, parsed against the
// program's own option set plus one of each kind.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/flag/flag.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  platform::flag::FlagSet fs("fuzz");
  std::ostringstream sink;
  fs.SetOutput(sink);
  fs.Int64("port", 8080, "port");
  fs.String("root", "./", "root");
  fs.Bool("nolog", false, "no log");
  fs.Bool("https", false, "https");
  fs.Parse(args);
  return 0;
}
