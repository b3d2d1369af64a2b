// A framework application with a route whose handler blocks its thread (standing for a
// database client or a downstream call), a route that answers at once and static files.
// Usage: blocking_app <root> <block-ms>; prints "listening <addr>" once bound (port 0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mirel/mirel.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s root block-ms\n", argv[0]);
    return 2;
  }
  const auto blockFor = std::chrono::milliseconds(std::atoi(argv[2]));
  auto m = mirel::NewMirel();
  m->Handle("/block", [blockFor](const std::shared_ptr<mirel::HttpContext>& ctx) {
    std::this_thread::sleep_for(blockFor);
    ctx->w->Write("blocked\n");
  });
  m->Handle("/fast", [](const std::shared_ptr<mirel::HttpContext>& ctx) { ctx->w->Write("fast\n"); });
  m->HandleStatic("/", argv[1], nullptr);
  m->SetOnListening([](const std::string& addr) {
    std::printf("listening %s\n", addr.c_str());
    std::fflush(stdout);
  });
  return m->HttpStart("127.0.0.1:0") ? 1 : 0;
}
