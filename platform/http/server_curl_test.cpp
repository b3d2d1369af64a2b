// The server as a common command-line client sees it; built where that client is installed.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "platform/http/serve_testing.hpp"

namespace platform::http {
namespace {

TEST(ServerTest, CurlKeepAlive) {
  testing::LoopbackServer s([](ResponseWriter& w, Request& r) {
    if (r.Url.Path == "/cl") w.Header().Set("Content-Length", "3");
    w.Write(r.Url.Path == "/cl" ? "xyz" : "hello");
  });
  std::string url = "http://" + s.Addr();
  std::string cmd = "curl -s --http1.1 -m 20 " + url + "/hello " + url + "/cl -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[256] = {0};
  size_t n = std::fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  // The second transfer reuses the first one's connection.
  EXPECT_EQ(std::string(out, n), "200 1\n200 0\n");
  s.Stop();
}

}  // namespace
}  // namespace platform::http
