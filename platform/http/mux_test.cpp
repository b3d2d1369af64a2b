#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/handler_testing.hpp"
#include "platform/http/http.hpp"

namespace platform::http {
namespace {

using testing::ServeInProcess;

// The body is tag:Path|RawPath, so "static:a/b|a%2fb" shows the decoded path and the escaped one
// side by side. The tag is captured by value because the handler outlives this call.
std::shared_ptr<Handler> echo(std::string tag) {
  return MakeHandler([tag](ResponseWriter& w, Request& r) {
    w.Write(tag + ":" + r.Url.Path + "|" + r.Url.RawPath);
  });
}

class MuxTest : public ::testing::Test {
 protected:
  // The patterns overlap on purpose: "/docs/api" is an exact route below the prefix "/docs/", and
  // "/" takes what the others leave. The "/static/" prefix is stripped with its slash, so the
  // inner handler sees "x.txt", not "/x.txt".
  void SetUp() override {
    mux.Handle("/", echo("root"));
    mux.Handle("/docs/", echo("docs"));
    mux.Handle("/docs/api", echo("api"));
    mux.Handle("/only/", echo("only"));
    mux.Handle("/static/", StripPrefix("/static/", echo("static")));
  }
  ServeMux mux;
};

TEST_F(MuxTest, Routing) {
  struct Case {
    std::string target;
    int status;
    std::string body;      // for 200
    std::string location;  // for 301
  };
  // "/docs" is redirected even though "/" would match it, because "/docs/" is registered and
  // "/docs" itself is not. "/a/../b?x=1" cleans to "/b", which differs from the requested path, so
  // the client is sent there with its query kept.
  const Case cases[] = {
      {"/", 200, "root:/|", ""},
      {"/x/y", 200, "root:/x/y|", ""},
      {"/docs/a", 200, "docs:/docs/a|", ""},
      {"/docs/api", 200, "api:/docs/api|", ""},
      {"/docs/api/x", 200, "docs:/docs/api/x|", ""},
      {"/docs", 301, "", "/docs/"},
      {"/only", 301, "", "/only/"},
      {"/only?q=1&r", 301, "", "/only/?q=1&r"},
      {"/a/../b?x=1", 301, "", "/b?x=1"},
      {"//a", 301, "", "/a"},
      {"/a/./b/", 301, "", "/a/b/"},
      {"/a/b/..", 301, "", "/a"},
      {"/a%20b/../c%20d", 301, "", "/c%20d"},
      // Stripping: the handler sees the rest, escaped form included.
      {"/static/x.txt?q", 200, "static:x.txt|", ""},
      {"/static/a%2fb", 200, "static:a/b|a%2fb", ""},
      {"/static/", 200, "static:|", ""},
      // The raw path does not carry the prefix, so stripping it would misread the path.
      {"/stat%69c/x", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto resp = ServeInProcess(mux, "GET", c.target);
    EXPECT_EQ(resp.status, c.status);
    // Only Location is compared for a redirect, since a GET redirect may carry a body that the
    // table does not list.
    if (c.status == 301) {
      EXPECT_EQ(resp.header.Get("Location"), c.location);
    } else {
      EXPECT_EQ(resp.body, c.body);
    }
  }
}

// The mux tests for "*" before it routes, so even the catch-all "/" does not receive this request.
TEST_F(MuxTest, AsteriskGets400AndClose) {
  auto resp = ServeInProcess(mux, "OPTIONS", "*");
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.header.Get("Connection"), "close");
}

TEST(Mux, NotFoundAnswer) {
  ServeMux mux;
  mux.Handle("/a", echo("a"));
  auto resp = ServeInProcess(mux, "GET", "/b");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "404 page not found\n");
  EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.header.Get("X-Content-Type-Options"), "nosniff");
  // An exact pattern does not cover what lies below it.
  EXPECT_EQ(ServeInProcess(mux, "GET", "/a/x").status, 404);
}

TEST(Mux, RegistrationFaults) {
  ServeMux mux;
  mux.Handle("/x", echo("x"));
  EXPECT_THROW(mux.Handle("", echo("e")), std::invalid_argument);
  EXPECT_THROW(mux.Handle("/y", nullptr), std::invalid_argument);
  EXPECT_THROW(mux.Handle("/x", echo("again")), std::invalid_argument);
  // The EXPECT_THROW above already shows that this call throws; catching it here gives access to
  // the message, which must name the pattern.
  try {
    mux.Handle("/x", echo("again"));
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "http: multiple registrations for /x");
  }
  // A refused registration leaves the table as it was.
  EXPECT_EQ(ServeInProcess(mux, "GET", "/x").body, "x:/x|");
}

TEST(StripPrefix, RequestOutsidePrefixIs404AndCopyIsShallow) {
  std::shared_ptr<Header> seen;
  auto inner = MakeHandler([&](ResponseWriter&, Request& r) { seen = r.Header; });
  auto h = StripPrefix("/api", inner);
  auto resp = ServeInProcess(*h, "GET", "/other");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(seen, nullptr);

  auto r = testing::MakeRequest("GET", "/api/v1?x", {{"X-A", "1"}});
  testing::RecordingWriter w;
  h->ServeHTTP(w, r);
  EXPECT_EQ(seen, r.Header);      // one header map shared by both
  EXPECT_EQ(r.Url.Path, "/api/v1");  // the original is untouched

  // The caller gets its path back even when the inner handler throws.
  auto throwing = StripPrefix("/api", MakeHandler([](ResponseWriter&, Request& routed) {
    EXPECT_EQ(routed.Url.Path, "/a b");
    throw std::runtime_error("boom");
  }));
  auto r2 = testing::MakeRequest("GET", "/api/a%20b");
  EXPECT_THROW(throwing->ServeHTTP(w, r2), std::runtime_error);
  EXPECT_EQ(r2.Url.Path, "/api/a b");
}

TEST(CleanPath, Table) {
  // Only a whole "." or ".." segment is special, so "..a" and "..." are ordinary names. In
  // "/../a/" the ".." has nothing to remove at the root and is dropped, and the trailing slash
  // lost in cleaning is put back. "/a/../" cleans to "/", which gets no second slash.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"a", "/a"},        {"/a/b/", "/a/b/"},  {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../..", "/"},     {"/../a/", "/a/"},
      {"/a/..", "/"},     {"/a/../", "/"},    {"/..a/.b.", "/..a/.b."},
      {"/.", "/"},        {"/a/.", "/a"},     {"/a/...", "/a/..."}, {"/a/.../b", "/a/.../b"},
      {"/a.b/c", "/a.b/c"}, {"/a//", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Redirect, ResolvesAgainstRequestPath) {
  struct Case {
    std::string method, path, target, location;
    bool body;
  };
  // A relative target starts from the directory of the request path: "../x" from "/a/b/c" leaves
  // "/a/b/" for "/a/" and gives "/a/x". The target with a scheme and host keeps its "..", and
  // non-ASCII bytes are percent-escaped. Of the methods listed, only GET expects a body.
  const Case cases[] = {
      {"GET", "/a/b/c", "../x", "/a/x", true},
      {"GET", "/a/b/", "d?q=1", "/a/b/d?q=1", true},
      {"HEAD", "/a", "/b/./c/", "/b/c/", false},
      {"POST", "/a", "http://h/x/../y", "http://h/x/../y", false},
      {"GET", "/a", "/caf\xC3\xA9", "/caf%C3%A9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = testing::MakeRequest(c.method, c.path);
    testing::RecordingWriter w;
    Redirect(w, r, c.target, 302);
    EXPECT_EQ(w.resp.status, 302);
    EXPECT_EQ(w.resp.header.Get("Location"), c.location);
    EXPECT_EQ(!w.resp.body.empty(), c.body);
  }
}

}  // namespace
}  // namespace platform::http
