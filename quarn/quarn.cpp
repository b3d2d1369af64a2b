// quarn: serves the files of one directory tree over HTTP or HTTPS, with one log line per
// request on standard output.
//
// HTTPS takes its certificate and private key from PEM files named by the environment
// variables QUARN_TLS_CERT and QUARN_TLS_KEY; the program carries no key pair of its own.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "kettrin/error.hpp"
#include "mirel/mirel.hpp"
#include "platform/flag/flag.hpp"
#include "platform/os/file.hpp"
#include "scrollan/logging/logging.hpp"

namespace logging = scrollan::logging;

namespace {

constexpr const char* kCertVar = "QUARN_TLS_CERT";
constexpr const char* kKeyVar = "QUARN_TLS_KEY";

struct Options {
  int64_t* port;
  bool* nolog;
  bool* https;
  std::string* root;
};

// The order of definition is the order the options are listed in the option set.
Options defineOptions(platform::flag::FlagSet& set) {
  Options o;
  o.port = set.Int64("port", 8080, "Listen port");
  o.nolog = set.Bool("nolog", false, "not print log");
  o.https = set.Bool("https", false, "use https");
  o.root = set.String("root", "./", "root path");
  return o;
}

// "open /x: no such file or directory": the system's text in the lower-case form the
// platform's own errors use.
kettrin::Error fileError(const char* op, const std::string& path, std::error_code ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return kettrin::Error(std::string(op) + " " + path + ": " + text);
}

// Reads the whole PEM file named by the environment variable var. A failure names the
// variable or the path, never any of the file's contents.
kettrin::Error readPEM(const char* var, std::string& out) {
  namespace os = platform::os;
  const char* path = std::getenv(var);
  if (path == nullptr || *path == '\0') return kettrin::Error(std::string("tls: ") + var + " is not set");
  // A directory opens for reading on some systems and not on others; it fails alike on all,
  // with the error reading it gives where it opens.
  if (os::FileInfo info; !os::StatPath(path, info) && info.isDir) {
    return fileError("read", path, std::make_error_code(std::errc::is_a_directory));
  }
  os::File f = os::kNoFile;
  if (std::error_code ec = os::OpenRead(path, f)) return fileError("open", path, ec);
  out.clear();
  char buf[4096];
  for (;;) {
    size_t got = 0;
    if (std::error_code ec = os::Read(f, buf, sizeof buf, got)) {
      os::Close(f);
      return fileError("read", path, ec);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  os::Close(f);
  return {};
}

kettrin::Error startTLS(mirel::Mirel& server, const std::string& addr) {
  std::string cert, key;
  if (auto err = readPEM(kCertVar, cert)) return err;
  if (auto err = readPEM(kKeyVar, key)) return err;
  return server.HttpStartTlsBytes(addr, cert, key);
}

}  // namespace

int main(int argc, char** argv) {
  logging::SetFormat(logging::FmtDate | logging::FmtTime);

  const Options options = defineOptions(platform::flag::CommandLine());
  platform::flag::ParseOrExit(argc, argv);
  const bool nolog = *options.nolog;

  auto server = mirel::NewMirel();
  // Without the log the route has no hook at all: a hook's context is made for every
  // request, and one that does nothing with it would cost each answer that much for nothing.
  mirel::HttpContextFunc hook;
  if (!nolog) hook = [](const std::shared_ptr<mirel::HttpContext>& ctx) { logging::Debug(ctx->Request().RequestURI); };
  server->HandleStatic("/", *options.root, std::move(hook));

  logging::Info("Quarn Start and params:", "port[", *options.port, "]", "nolog[", *options.nolog, "]", "https[",
                *options.https, "]", "root[", *options.root, "]");

  const std::string addr = ":" + std::to_string(*options.port);
  const kettrin::Error err = *options.https ? startTLS(*server, addr) : server->HttpStart(addr);
  logging::Error("Quarn Start failed:", err);
  return 0;
}
