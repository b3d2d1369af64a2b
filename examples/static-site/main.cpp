// A static site with a small API, showing the framework's guards and filters together:
//
//   static-site [addr] [root]      (defaults: ":8080" and the www folder beside this file)
//
// - "/" serves the files under root; backup files (".bak") are refused with 403, however
//   the client spells their name, and a missing file gets the site's own 404.html;
// - "/api/echo" accepts only POST, with bodies of at most 1 KiB, and answers with the
//   number of bytes received and the body itself.
//
// Once listening it prints "serving on http://ADDR/" on standard output.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "examples/common/serving.hpp"
#include "mirel/mirel.hpp"

#ifndef STATIC_SITE_ROOT
#define STATIC_SITE_ROOT "www"
#endif

namespace http = platform::http;

namespace {

constexpr int64_t kMaxBody = 1024;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void echo(const std::shared_ptr<mirel::HttpContext>& ctx) {
  auto& w = *ctx->w;
  std::string body;
  kettrin::Error err = http::ReadAll(*ctx->Request().Body, &body);
  if (err) {
    // The body limit: the connection is closed after this answer.
    http::HttpError(w, err.Text(), 413);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(std::to_string(body.size()) + " bytes: " + body);
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : ":8080";
  std::string root = argc > 2 ? argv[2] : STATIC_SITE_ROOT;
  // Read once: the page is small and the hook runs on every miss.
  std::string notFoundPage = readFile(root + "/404.html");

  auto filter = mirel::NewFilter();
  // Backups are private. The guard runs on every request ("^" matches any target) and looks
  // at the decoded path the file server opens: the suffix and pattern filters compare the
  // target as sent, escapes included, so a ".bak" suffix filter would let
  // "/notes.txt%2Ebak" through.
  filter->AddMatch("^", [](http::ResponseWriter& w, http::Request& r) {
    if (!http::CleanPath(r.Url.Path).ends_with(".bak")) return false;
    http::HttpError(w, "403 Forbidden", 403);
    return true;
  });
  filter->SetNotFoundHandler([notFoundPage](http::ResponseWriter& w, http::Request&) {
    if (notFoundPage.empty()) return false;  // no page of our own: the default answer
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(404);
    w.Write(notFoundPage);
    return true;
  });

  auto m = mirel::NewMirel();
  m->SetMaxBytes(kMaxBody);
  m->Handle("/api/echo", echo);
  m->SetMethod("/api/echo", "POST");
  m->HandleStaticFilter("/", root, filter);

  examples::AnnounceWhenListening(*m);

  kettrin::Error err = m->HttpStart(addr);
  return err ? 1 : 0;
}
