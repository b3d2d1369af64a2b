// quarn: serves the files of one directory tree over HTTP or HTTPS.
#include <cstdint>
#include <iostream>
#include <string>

#include "platform/flag/flag.hpp"

namespace {

// The command line; defined in this order on the process-wide option set.
struct Options {
  int64_t* port;
  bool* nolog;
  bool* https;
  std::string* root;
};

Options defineOptions(platform::flag::FlagSet& set) {
  Options o;
  o.port = set.Int64("port", 8080, "Listen port");
  o.nolog = set.Bool("nolog", false, "not print log");
  o.https = set.Bool("https", false, "use https");
  o.root = set.String("root", "./", "root path");
  return o;
}

std::string startMessage(const Options& o) {
  auto text = [](bool v) { return v ? "true" : "false"; };
  return "Quarn Start and params:port[" + std::to_string(*o.port) + "]nolog[" + text(*o.nolog) +
         "]https[" + text(*o.https) + "]root[" + *o.root + "]";
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = defineOptions(platform::flag::CommandLine());
  platform::flag::ParseOrExit(argc, argv);
  std::cout << startMessage(options) << '\n';
  return 0;
}
