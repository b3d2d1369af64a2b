#include <tuple>

#include <gtest/gtest.h>

#include "platform/http/internal/escape.hpp"
#include "platform/http/http.hpp"

namespace platform::http {
namespace {

// The expected result of one parse. Except for "*", an empty rawPath says that the default
// escaping of path already gives the input's spelling.
struct ParseCase {
  std::string raw;
  std::string scheme, user, host, path, rawPath, query;
  bool forceQuery = false;
  std::string requestURI;  // what RequestURI gives back
};

TEST(ParseRequestURI, Table) {
  const ParseCase cases[] = {
      {"/", "", "", "", "/", "", "", false, "/"},
      {"/a/b.html?x=1&y=2", "", "", "", "/a/b.html", "", "x=1&y=2", false, "/a/b.html?x=1&y=2"},
      {"/a?", "", "", "", "/a", "", "", true, "/a?"},
      {"/a?b?c", "", "", "", "/a", "", "b?c", false, "/a?b?c"},
      // Escapes are decoded in Path; RawPath keeps a non-default escaping.
      {"/a%20b", "", "", "", "/a b", "", "", false, "/a%20b"},
      {"/a%2fb", "", "", "", "/a/b", "/a%2fb", "", false, "/a%2fb"},
      {"/%2e%2e/etc", "", "", "", "/../etc", "/%2e%2e/etc", "", false, "/%2e%2e/etc"},
      {"/caf%C3%A9", "", "", "", "/caf\xC3\xA9", "", "", false, "/caf%C3%A9"},
      {"/a+b", "", "", "", "/a+b", "", "", false, "/a+b"},
      {"/x%00y", "", "", "", std::string("/x\0y", 4), "", "", false, "/x%00y"},
      {"http://example.com:8080/p?q", "http", "", "example.com:8080", "/p", "", "q", false, "/p?q"},
      {"HTTP://u:pw@h/", "http", "u:pw", "h", "/", "", "", false, "/"},
      {"http://[::1]:80/x", "http", "", "[::1]:80", "/x", "", "", false, "/x"},
      {"http://h", "http", "", "h", "", "", "", false, "/"},
      {"*", "", "", "", "*", "", "", false, "*"},
      // Plain paths, and the first character that leaves the common case.
      {"/static/images/a-longer-name_1.jpg", "", "", "", "/static/images/a-longer-name_1.jpg", "", "", false,
       "/static/images/a-longer-name_1.jpg"},
      {"/a:b@c;d=e,f$g&h+i~j", "", "", "", "/a:b@c;d=e,f$g&h+i~j", "", "", false, "/a:b@c;d=e,f$g&h+i~j"},
      {"/a!b", "", "", "", "/a!b", "/a!b", "", false, "/a!b"},
      {"/a b", "", "", "", "/a b", "/a b", "", false, "/a%20b"},
      {"/a\"b", "", "", "", "/a\"b", "/a\"b", "", false, "/a%22b"},
      {"/caf\xC3\xA9", "", "", "", "/caf\xC3\xA9", "/caf\xC3\xA9", "", false, "/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto [u, err] = ParseRequestURI(c.raw);
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(u.Scheme, c.scheme);
    EXPECT_EQ(u.User, c.user);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Path, c.path);
    EXPECT_EQ(u.RawPath, c.rawPath);
    EXPECT_EQ(u.RawQuery, c.query);
    EXPECT_EQ(u.ForceQuery, c.forceQuery);
    EXPECT_EQ(u.RequestURI(), c.requestURI);
    // The server's in-place parse gives the same URL.
    URL in;
    ASSERT_FALSE(internal::ParseRequestURIInto(c.raw, in));
    EXPECT_EQ(std::tie(in.Scheme, in.Opaque, in.User, in.Host, in.Path, in.RawPath, in.ForceQuery, in.RawQuery),
              std::tie(u.Scheme, u.Opaque, u.User, u.Host, u.Path, u.RawPath, u.ForceQuery, u.RawQuery));
  }
}

TEST(ParseRequestURI, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "parse \"\": empty url"},
      {"a/b", "parse \"a/b\": invalid URI for request"},
      {"/%zz", "parse \"/%zz\": invalid URL escape \"%zz\""},
      {"/a%2", "parse \"/a%2\": invalid URL escape \"%2\""},
      {"/a%", "parse \"/a%\": invalid URL escape \"%\""},
      {"/a\x01", "parse \"/a\\x01\": net/url: invalid control character in URL"},
      {"/a b", ""},  // a space is only a control character's neighbour: accepted
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    auto [u, err] = ParseRequestURI(raw);
    EXPECT_EQ(err.Text(), want);
    URL in;
    in.Path = "/before";
    EXPECT_EQ(internal::ParseRequestURIInto(raw, in).Text(), want);
    if (!want.empty()) {
      EXPECT_EQ(in.Path, "/before");
    }
  }
}

// Sets the fields without parsing, so path and rawPath may disagree and nothing is checked.
URL makeURL(std::string path, std::string rawPath = "", std::string query = "", bool force = false) {
  URL u;
  u.Path = std::move(path);
  u.RawPath = std::move(rawPath);
  u.RawQuery = std::move(query);
  u.ForceQuery = force;
  return u;
}

TEST(URL, StringAndEscapedPath) {
  // A relative path beside a host, to see String put a slash between h:1 and p while EscapedPath
  // still gives p.
  URL full = makeURL("p");
  full.Scheme = "http";
  full.Host = "h:1";
  full.Fragment = "f g";
  struct Case {
    URL u;
    std::string escaped, str;
  };
  const Case cases[] = {
      {makeURL("/a b/c?d"), "/a%20b/c%3Fd", "/a%20b/c%3Fd"},
      {makeURL("/<&>\"", "", "x=1"), "/%3C&%3E%22", "/%3C&%3E%22?x=1"},
      // A raw path that does not decode to Path is ignored.
      {makeURL("/a/b", "/a%2Fc"), "/a/b", "/a/b"},
      {makeURL("/a/b", "/a%2Fb"), "/a%2Fb", "/a%2Fb"},
      // A colon in the first segment of a relative path would read as a scheme.
      {makeURL("a:b/"), "a:b/", "./a:b/"},
      {makeURL("100%"), "100%25", "100%25"},
      {full, "p", "http://h:1/p#f%20g"},
      {makeURL("/", "", "", true), "/", "/?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u.Path);
    EXPECT_EQ(c.u.EscapedPath(), c.escaped);
    // String starts from the same escaped path and adds what surrounds it: ForceQuery gives /?
    // with no query, and the fragment's space becomes %20.
    EXPECT_EQ(c.u.String(), c.str);
  }
}

TEST(PathEscape, RoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a%20b"},
      {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe"},
      {"~-_.", "~-_."},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0", 1), "%00"},
  };
  // Both directions use the segment rules, so the slash in a/b;c,d?e is escaped and comes back.
  // The NUL case is built with an explicit length, as a plain literal would end there.
  for (const auto& [plain, escaped] : cases) {
    EXPECT_EQ(PathEscape(plain), escaped);
    auto [back, err] = PathUnescape(escaped);
    EXPECT_FALSE(err);
    EXPECT_EQ(back, plain);
  }
  auto [s, err] = PathUnescape("a+b");
  EXPECT_EQ(s, "a+b");  // "+" is a space only in queries
  EXPECT_EQ(PathUnescape("%g0").second.Text(), "invalid URL escape \"%g0\"");
}

}  // namespace
}  // namespace platform::http
