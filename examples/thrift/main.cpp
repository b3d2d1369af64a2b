// A Thrift service over HTTP, with a page that calls it from the browser:
//
//   thrift-example [addr] [page dir] [script dir]
//
// - "/rpc/json", "/rpc/binary" and "/rpc/compact" serve the Echo service (echo.thrift) in
//   the JSON, binary and compact protocols; request bodies are limited to 64 KiB;
// - "/" serves the page (the static folder beside this file), and "/js/" the page's
//   script as the build bundles it.
//
// Once listening it prints "serving on http://ADDR/" on standard output.
#include <memory>
#include <string>

#include "examples/thrift/echo_service.hpp"
#include "examples/common/serving.hpp"
#include "mirel/mirel.hpp"

#ifndef THRIFT_EXAMPLE_PAGE_DIR
#define THRIFT_EXAMPLE_PAGE_DIR "static"
#endif
#ifndef THRIFT_EXAMPLE_SCRIPT_DIR
#define THRIFT_EXAMPLE_SCRIPT_DIR "js"
#endif

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : ":8080";
  std::string pageDir = argc > 2 ? argv[2] : THRIFT_EXAMPLE_PAGE_DIR;
  std::string scriptDir = argc > 3 ? argv[3] : THRIFT_EXAMPLE_SCRIPT_DIR;

  auto m = mirel::NewMirel();
  // A larger call is cut off, and logged as a call that could not be read.
  m->SetMaxBytes(example::kMaxBody);
  example::AddEchoRoutes(*m);
  m->HandleStatic("/js/", scriptDir, nullptr);
  m->HandleStatic("/", pageDir, nullptr);

  examples::AnnounceWhenListening(*m);

  kettrin::Error err = m->HttpStart(addr);
  return err ? 1 : 0;
}
