#include "mirel/httpserver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "mirel/testing/httpclient.hpp"
#include "platform/os/testing_files.hpp"

namespace mirel {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using testing::Req;
using testing::Running;

TEST(MethodKey, RouteKeyFromRawTarget) {
  struct Case {
    const char* raw;
    const char* rel;  // the route-relative URI as the formatter writes it
    const char* pattern;
    const char* want;
  };
  const Case cases[] = {
      {"/api/users?id=7", "users?id=7", "/api/", "/api/"},
      {"/api/users", "users", "/api/", "/api/"},
      {"/", "/", "/", "/"},
      {"/index.html?x=1", "index.html?x=1", "/", "/"},
      {"/api", "/", "/api", "/api"},
      {"/api?x=1", "/?x=1", "/api", "/api"},
      // The target does not end in the formatted route-relative part: the route is the key.
      {"/a{b}", "a%7Bb%7D", "/", "/"},
      {"/api/{x}", "%7Bx%7D", "/api/", "/api/"},
      {"http://h/api/x", "x", "/api/", "/api/"},       // absolute form
      {"x", "x", "/", "/"},                           // n equals the raw length
      {"", "verylongrelative", "/p/", "/p/"},        // n past the raw length
      {"/p/abc", "xbc", "/p/", "/p/"},                // same length, other bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(methodKey(c.raw, c.rel, c.pattern), c.want) << c.raw << " / " << c.rel;
  }
}

TEST(FilterText, CutAtLastQuestionMarkPastIndexZero) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"/a.js?x=1?y", "/a.js?x=1"}, {"/app.js?v=3", "/app.js"}, {"/a?b.js", "/a"},
      {"?a.js", "?a.js"},           {"/plain", "/plain"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filterText(c.raw), c.want) << c.raw;
}

// A directory tree for static routes, removed at the end.
class Site {
 public:
  Site() {
    dir_ = testing::MakeTempDir("mirel-test-");
  }
  ~Site() { fs::remove_all(dir_); }
  void Put(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(Dispatch, StaticRouteHookSeesRouteRelativeRequest) {
  Site site;
  site.Put("index.html", "home");
  site.Put("docs/a.html", "doc a");
  auto m = NewMirel();
  std::mutex mu;
  std::vector<HttpInfo> seen;
  m->HandleStatic("/", site.Dir(), [&](const std::shared_ptr<HttpContext>& ctx) {
    std::lock_guard lock(mu);
    seen.push_back(*ctx->ReqInfo);
  });
  Running s(m);

  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"/", 200, "home", "", "/"},
      {"/docs/a.html?x=1", 200, "doc a", "docs/a.html", "/docs/a.html?x=1"},
      {"/missing.txt", 404, "404 page not found\n", "missing.txt", "/missing.txt"},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto res = s.Do(Req("GET", c.target));
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    ASSERT_EQ(seen.size(), 1u) << c.target;
    EXPECT_EQ(seen[0].Path, c.path);
    EXPECT_EQ(seen[0].Uri, c.uri);
    EXPECT_EQ(seen[0].Method, "GET");
  }
}

TEST(Dispatch, StaticRouteWithoutHookDrawsNoId) {
  Site site;
  site.Put("a.txt", "A");
  auto m = NewMirel();
  m->HandleStatic("/files/", site.Dir(), nullptr);
  Running s(m);
  int64_t before = nextSeq();
  auto res = s.Do(Req("GET", "/files/a.txt"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "A");
  EXPECT_EQ(nextSeq(), before + 1);
}

TEST(Dispatch, MethodPin) {
  Site site;
  site.Put("a.txt", "A");
  auto m = NewMirel();
  std::atomic<int> apiRuns{0};
  m->HandleFunc("/api/", [&](http::ResponseWriter& w, http::Request&) {
    apiRuns++;
    w.Write("api");
  });
  m->HandleFunc("/other/", [](http::ResponseWriter& w, http::Request&) { w.Write("other"); });
  m->HandleStatic("/", site.Dir(), nullptr);
  m->SetMethod("/api/", "POST");
  m->SetMethod("/", "GET");
  Running s(m);

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    bool apiRan;
  };
  const Case cases[] = {
      {"GET", "/api/x", 405, "", false},
      {"POST", "/api/x", 200, "api", true},
      {"post", "/api/x", 200, "api", true},  // without regard to case
      {"GET", "/api/users?id=7", 405, "", false},
      {"POST", "/api/users?id=7", 200, "api", true},
      {"GET", "/other/x", 200, "other", false},  // no entry for its key
      {"POST", "/other/x", 200, "other", false},
      {"POST", "/", 405, "", false},
      {"POST", "/a.txt?x=1", 405, "", false},
      {"GET", "/a.txt?x=1", 200, "A", false},
      // Targets whose end the formatter would write differently still find their route.
      {"GET", "http://127.0.0.1/api/x", 405, "", false},
      {"GET", "/api/%7Bx%7D", 405, "", false},
      {"GET", "/api/{x}", 405, "", false},
  };
  for (const auto& c : cases) {
    apiRuns = 0;
    auto res = s.Do(Req(c.method, c.target));
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << "\n" << res.raw;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(apiRuns > 0, c.apiRan) << c.method << " " << c.target;
  }
}

// One static route "/" over a site with every filter in use; each hook answers with a text
// naming itself, so the table can tell which part of the dispatch answered.
class FilterDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    site.Put("index.html", "home");
    site.Put("app.js", "js file");
    site.Put("app.JS", "JS file");
    site.Put("a", "file a");
    site.Put("readme", "readme");
    site.Put("web.old/list", "old list");
    site.Put("two-false.txt", "two");
    site.Put("api/x", "api x");
    site.Put("x/api/y", "x api y");
    // Reached as /%3Fa.js: an escaped "?" is no query. Windows has no such name.
    if (platform::os::testing::FileNameAllowed("?a.js")) site.Put("?a.js", "question");

    filter = NewFilter();
    filter->SetNotFoundHandler([this](http::ResponseWriter& w, http::Request& r) {
      notFoundCalls++;
      if (r.Url.Path.find("false") != std::string::npos) return false;
      w.WriteHeader(404);
      w.Write("custom 404");
      return true;
    });
    filter->SetSuffixHandler([this](http::ResponseWriter& w, http::Request&) {
      suffixCalls++;
      w.WriteHeader(403);
      w.Write("suffix");
      return true;
    });
    filter->AddSuffix("js").AddSuffix("old/list");
    auto no = [this](http::ResponseWriter&, http::Request&) { return ++falseCalls, false; };
    filter->AddMatch("two-false", no).AddMatch("^/two", no);
    filter->AddMatch("(", [this](http::ResponseWriter&, http::Request&) { return ++invalidCalls, true; });
    filter->AddMatch("^/api/", [](http::ResponseWriter& w, http::Request&) {
      w.Write("pattern api");
      return true;
    });
    filter->AddMatch("^/app", [](http::ResponseWriter& w, http::Request&) {
      w.Write("pattern app");
      return true;
    });

    m = NewMirel();
    m->HandleStaticFilter("/", site.Dir(), filter, [this](const std::shared_ptr<HttpContext>&) { hookCalls++; });
    // A hook route never consults the not-found hook, though its Filter has one.
    m->HandleFunc(
        "/hook/", [](http::ResponseWriter& w, http::Request&) { w.Write("hook route"); }, filter);
    server = std::make_unique<Running>(m);
  }

  Site site;
  std::shared_ptr<Filter> filter;
  std::shared_ptr<Mirel> m;
  std::unique_ptr<Running> server;
  std::atomic<int> notFoundCalls{0}, suffixCalls{0}, falseCalls{0}, invalidCalls{0}, hookCalls{0};
};

TEST_F(FilterDispatch, Table) {
  struct Case {
    std::string target;
    int status;
    std::string body;
    int notFound, suffix, falseHooks, routeHook;
  };
  const Case cases[] = {
      // Not-found hook: true ends the request, false hands over to the file handler.
      {"/missing", 404, "custom 404", 1, 0, 0, 0},
      {"/missing-false", 404, "404 page not found\n", 1, 0, 0, 1},
      {"/readme", 200, "readme", 0, 0, 0, 1},
      {"/nodir/deeper/file", 404, "custom 404", 1, 0, 0, 0},
      {"/hook/missing", 200, "hook route", 0, 0, 0, 0},
      // Suffix filter on the raw target, query cut at the last "?".
      {"/app.js?v=3", 403, "suffix", 0, 1, 0, 0},
      {"/app.JS", 200, "pattern app", 0, 0, 0, 0},
      {"/a?b.js", 200, "file a", 0, 0, 0, 1},
      {"/web.old/list", 403, "suffix", 0, 1, 0, 0},
      {"/%3Fa.js", 403, "suffix", 0, 1, 0, 0},
      // A true suffix hook ends the request before the pattern filter ("^/app" matches).
      {"/app.js", 403, "suffix", 0, 1, 0, 0},
      // Pattern filter: anchored, invalid pattern, two false hooks then the route.
      {"/api/x", 200, "pattern api", 0, 0, 0, 0},
      {"/x/api/y", 200, "x api y", 0, 0, 0, 1},
      {"/two-false.txt", 200, "two", 0, 0, 2, 1},
  };
  for (const auto& c : cases) {
    if (c.target == "/%3Fa.js" && !platform::os::testing::FileNameAllowed("?a.js")) continue;
    notFoundCalls = suffixCalls = falseCalls = invalidCalls = hookCalls = 0;
    auto res = server->Do(Req("GET", c.target));
    EXPECT_EQ(res.status, c.status) << c.target << "\n" << res.raw;
    EXPECT_EQ(res.body, c.body) << c.target;
    EXPECT_EQ(notFoundCalls, c.notFound) << c.target;
    EXPECT_EQ(suffixCalls, c.suffix) << c.target;
    EXPECT_EQ(falseCalls, c.falseHooks) << c.target;
    EXPECT_EQ(hookCalls, c.routeHook) << c.target;
    EXPECT_EQ(invalidCalls, 0) << c.target;
  }
}

TEST_F(FilterDispatch, EntriesChangeWhileRequestsRun) {
  // Requests for a .css file are refused exactly while "css" is a suffix; a hook on every
  // request flips other entries in and out, and a writer thread churns the tables.
  site.Put("style.css", "css");
  filter->AddMatch("^/style", [this](http::ResponseWriter&, http::Request&) {
    filter->AddMatch("^/churn", [](http::ResponseWriter&, http::Request&) { return false; });
    filter->DelMatch("^/churn");
    return false;
  });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); i++) {
      if (i % 2) {
        filter->AddSuffix("css");
      } else {
        filter->DelSuffix("css");
      }
      filter->AddMatch("^/w" + std::to_string(i % 5), [](http::ResponseWriter&, http::Request&) { return false; });
      filter->DelMatch("^/w" + std::to_string((i + 2) % 5));
      std::this_thread::yield();
    }
  });
  std::atomic<int> bad{0}, ok{0}, refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; t++) {
    clients.emplace_back([&] {
      for (int i = 0; i < 40; i++) {
        auto res = server->Do(Req("GET", "/style.css"));
        if (res.status == 200 && res.body == "css") {
          ok++;
        } else if (res.status == 403 && res.body == "suffix") {
          refused++;
        } else {
          bad++;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ok + refused, 160);
  int64_t n = 0;
  filter->matchMap->Range([&](const std::string&, const FilterFunc&) { return ++n, true; });
  EXPECT_EQ(filter->matchMap->Len(), n);
}

// The route table redirects paths with ".." before they reach a route, so the not-found
// lookup is driven directly with the unclean paths a caller of the handler could pass.
class recordingWriter : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int c) override {
    if (!code) code = c;
  }
  std::pair<size_t, kettrin::Error> Write(std::string_view d) override {
    WriteHeader(200);
    body += d;
    return {d.size(), {}};
  }
  kettrin::Error Flush() override { return {}; }
  bool HeaderWritten() const override { return code != 0; }
  kettrin::Error SendFile(int, int64_t, int64_t) override { return {}; }
  std::pair<std::shared_ptr<http::Conn>, kettrin::Error> Hijack() override { return {nullptr, kettrin::Error("no")}; }

  http::Header header;
  int code = 0;
  std::string body;
};

class nullBody : public http::Body {
 public:
  std::pair<size_t, kettrin::Error> Read(std::span<char>) override { return {0, kettrin::EOF_()}; }
  kettrin::Error Close() override {
    closed++;
    return {};
  }
  int closed = 0;
};

TEST(Dispatch, NotFoundLookupStaysInsideRouteDirectory) {
  Site site, outside;
  site.Put("inside.txt", "in");
  outside.Put("secret.txt", "out");
  std::string outsideName = fs::path(outside.Dir()).filename().generic_string();

  auto filter = NewFilter();
  int notFound = 0;
  filter->SetNotFoundHandler([&](http::ResponseWriter& w, http::Request&) {
    notFound++;
    w.Write("nf");
    return true;
  });
  int fileServed = 0;
  auto files = http::MakeHandler([&](http::ResponseWriter&, http::Request&) { fileServed++; });
  Mirel m;
  httpHandler h(0, newStub("/", site.Dir(), filter, nullptr, nullptr, 0), files, &m);
  // Same without the trailing "/" on the directory.
  httpHandler h2(0, newStub("/", site.Dir() + "/", filter, nullptr, nullptr, 0), files, &m);

  struct Case {
    std::string path;
    bool hook;
  };
  const Case cases[] = {
      {"inside.txt", false},
      {"/inside.txt", false},
      {"", false},  // the directory itself
      {"missing.txt", true},
      {"../" + outsideName + "/secret.txt", true},
      {"../../../../../../../../.." + outside.Dir() + "/secret.txt", true},
      {"a/../../" + outsideName + "/secret.txt", true},
      {"a/../inside.txt", false},
      // A name holding a NUL byte is refused by the file layer: not looked at, no hook.
      {std::string("missing\0.txt", 12), false},
      {std::string("x\0", 2) + "/../missing.txt", false},
  };
  for (auto* handler : {&h, &h2}) {
    for (const auto& c : cases) {
      notFound = fileServed = 0;
      recordingWriter w;
      http::Request r;
      auto body = std::make_shared<nullBody>();
      r.Body = body;
      r.Url.Path = c.path;
      r.RequestURI = "/" + c.path;
      handler->ServeHTTP(w, r);
      EXPECT_EQ(notFound, c.hook ? 1 : 0) << c.path;
      EXPECT_EQ(fileServed, c.hook ? 0 : 1) << c.path;
      EXPECT_EQ(body->closed, 1) << c.path;
    }
  }
}

TEST(Dispatch, BodyLimitThroughHookThatReadsBody) {
  struct Case {
    int64_t limit;
    std::string body;
    int status;
    std::string answer;
    bool closes;
  };
  const Case cases[] = {
      {10, std::string(10, 'a'), 200, "read 10", false},
      {10, std::string(11, 'a'), 413, "http: request body too large", true},
      {0, std::string(5000, 'b'), 200, "read 5000", false},
      {-1, std::string(5000, 'b'), 200, "read 5000", false},
  };
  for (const auto& c : cases) {
    auto m = NewMirel();
    m->SetMaxBytes(c.limit);
    m->Handle("/upload", [](const std::shared_ptr<HttpContext>& ctx) {
      std::string body;
      auto err = http::ReadAll(*ctx->Request().Body, &body);
      if (err) {
        ctx->w->WriteHeader(413);
        ctx->w->Write(err.Text());
        return;
      }
      ctx->w->Write("read " + std::to_string(body.size()));
    });
    Running s(m);
    // Without "Connection: close" in the request, so that only the limit can close it.
    std::string req = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.body.size()) +
                      "\r\n\r\n" + c.body + "GET /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto res = testing::Roundtrip(s.Port(), req);
    EXPECT_EQ(res.status, c.status) << c.limit << " " << c.body.size() << "\n" << res.raw;
    EXPECT_EQ(res.body, c.answer);
    EXPECT_EQ(testing::lower(res.Header("connection")) == "close", c.closes) << res.raw;
    // A connection kept open answers the second request too.
    EXPECT_EQ(res.raw.find("read 0") != std::string::npos, !c.closes) << res.raw;
  }
}

TEST(Dispatch, FaultInHookClosesOnlyThatConnection) {
  auto m = NewMirel();
  m->HandleFunc("/boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("hook fault"); });
  m->HandleFunc("/ok", [](http::ResponseWriter& w, http::Request&) { w.Write("fine"); });
  Running s(m);
  auto res = s.Do(Req("GET", "/boom"));
  EXPECT_EQ(res.status, 0);  // no answer, the connection was closed
  EXPECT_EQ(s.Do(Req("GET", "/ok")).body, "fine");
}

}  // namespace
}  // namespace mirel
