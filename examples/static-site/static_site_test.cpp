/*
 * Runs the static-site example as a child process and checks its answers over real HTTP
 * connections. The suite setup starts the binary on port 0 with its standard output on a pipe, and
 * takes the port from the line the child prints once it listens. The test then sends a table of
 * raw requests to that port and compares status and body. Process id, port and pipe are static
 * because setup, test and teardown share them.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "mirel/testing/httpclient.hpp"

extern char** environ;

namespace {

using mirel::testing::Req;
using mirel::testing::Roundtrip;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Runs the example on a free loopback port for the whole suite.
class StaticSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {STATIC_SITE_BIN, "127.0.0.1:0", STATIC_SITE_ROOT, nullptr};
    ASSERT_EQ(::posix_spawn(&pid, STATIC_SITE_BIN, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With the parent's write end closed, a child that exits before printing yields end of file,
    // so fgets returns null instead of blocking forever.
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::string first = line;
    ASSERT_EQ(first.rfind("serving on http://", 0), 0u) << first;
    port = mirel::testing::portOf(first.substr(0, first.find("/\n")));
    // The read end stays open until teardown, since a child writing to a pipe without a reader
    // gets SIGPIPE.
    stdoutPipe = f;
  }
  static void TearDownTestSuite() {
    // A pid of 0 means nothing was started; kill with 0 would signal the test's own process group.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (stdoutPipe) std::fclose(stdoutPipe);
  }

  static inline pid_t pid = 0;
  static inline int port = 0;
  static inline FILE* stdoutPipe = nullptr;
};

TEST_F(StaticSite, AnswersEachKindOfRequest) {
  std::string notFound = readFile(STATIC_SITE_ROOT "/404.html");
  struct Case {
    std::string request;
    int status;
    std::string body;  // empty: not checked
  };
  const Case cases[] = {
      {Req("GET", "/notes.txt"), 200, "Notes of the static site.\n"},
      {Req("GET", "/css/site.css?v=2"), 200, "body { font-family: sans-serif; }\n"},
      {Req("GET", "/"), 200, ""},
      // Backups are refused, whatever the query and however the name is escaped; a
      // missing one is just missing (the not-found hook runs before the guard).
      {Req("GET", "/notes.txt.bak"), 403, "403 Forbidden\n"},
      {Req("GET", "/notes.txt.bak?x=1"), 403, "403 Forbidden\n"},
      {Req("GET", "/notes.txt%2Ebak"), 403, "403 Forbidden\n"},
      {Req("GET", "/notes%2etxt.ba%6B"), 403, "403 Forbidden\n"},
      {Req("GET", "/css/..%2Fnotes.txt.bak"), 301, ""},  // to /notes.txt.bak, refused above
      {Req("GET", "/gone.bak"), 404, notFound},
      // The site's own page for a missing file.
      {Req("GET", "/nowhere"), 404, notFound},
      {Req("GET", "/css/nowhere.css"), 404, notFound},
      // The API only takes POST, and bodies of at most 1 KiB.
      {Req("POST", "/api/echo", "hello"), 200, "5 bytes: hello"},
      {Req("GET", "/api/echo"), 405, ""},
      {Req("POST", "/api/echo", std::string(1024, 'x')), 200, "1024 bytes: " + std::string(1024, 'x')},
      {Req("POST", "/api/echo", std::string(1025, 'x')), 413, "http: request body too large\n"},
  };
  for (const auto& c : cases) {
    auto res = Roundtrip(port, c.request);
    auto head = c.request.substr(0, c.request.find('\r'));
    EXPECT_EQ(res.status, c.status) << head << "\n" << res.raw.substr(0, 300);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << head;
    }
  }
  EXPECT_NE(Roundtrip(port, Req("GET", "/")).body.find("<h1>Static site</h1>"), std::string::npos);
  // The table treats an empty body as unchecked, so the 405 answer's empty body is asserted here.
  EXPECT_EQ(Roundtrip(port, Req("GET", "/api/echo")).body, "");
}

}  // namespace
