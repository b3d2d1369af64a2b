#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "platform/http/files/files_internal.hpp"
#include "platform/http/handler_testing.hpp"
#include "platform/http/http.hpp"
#include "platform/http/files/internal/watch.hpp"
#include "platform/http/internal/balance.hpp"
#include "platform/http/internal/send_choice.hpp"
#include "platform/http/serve_testing.hpp"
#include "platform/http/socket_testing.hpp"
#include "platform/os/testing.hpp"
#include "platform/os/testing_files.hpp"
#include "platform/os/wait_testing.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using testing::Fields;
using testing::Response;

// Sends one request over a fresh loopback connection and reads the answer to the end.
Response exchange(const std::string& addr, const std::string& method, const std::string& target,
                  const Fields& fields) {
  Response resp;
  size_t colon = addr.rfind(':');
  // A bound on a broken exchange, not a measurement: the test fails instead of hanging.
  testing::LoopbackSocket sock(std::stoi(addr.substr(colon + 1)), false, 20);
  if (!sock.Ok()) {
    ADD_FAILURE() << "connect " << addr;
    return resp;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  for (const auto& [k, v] : fields) req += k + ": " + v + "\r\n";
  req += "\r\n";
  sock.SendAll(req);
  std::string raw = sock.RecvAll();
  sock.Close();

  size_t headEnd = raw.find("\r\n\r\n");
  if (raw.size() < 12 || headEnd == std::string::npos) {
    ADD_FAILURE() << "no answer head: " << raw.substr(0, 200);
    return resp;
  }
  resp.status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < headEnd) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t c = line.find(':');
    std::string v = line.substr(c + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    resp.header.Add(line.substr(0, c), v);
    pos = eol + 2;
  }
  std::string body = raw.substr(headEnd + 4);
  if (resp.header.Get("Transfer-Encoding") == "chunked") {
    std::string out;
    size_t p = 0;
    while (p < body.size()) {
      size_t eol = body.find("\r\n", p);
      size_t n = std::strtoul(body.c_str() + p, nullptr, 16);
      if (n == 0 || eol == std::string::npos) break;
      out += body.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    body = out;
  }
  resp.body = body;
  return resp;
}

// Paths here are UTF-8, whatever the system's own code page.
fs::path u8(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(u8(path), std::ios::binary) << data;
}

// The file's modification time, as the server labels it.
time_t mtimeOf(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  auto t = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  return std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(u8(path), ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
}

// A fresh directory of this run's own under the system's place for temporary files.
std::string makeTempDir(const std::string& prefix) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / (prefix + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      std::u8string s = p.generic_u8string();
      return std::string(s.begin(), s.end());
    }
  }
  ADD_FAILURE() << "no temporary directory";
  return {};
}

bool makeSymlink(const std::string& target, const std::string& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec;
}

// Asks until the answer shows a change just made. Where the watcher reports a change within
// the call that made it, that is the very next answer; elsewhere the report may come a
// little later, so the answer is asked for again (for a bounded while) until it shows the
// change, and from then on it must not go back.
//
// A server's answers come from one cache per io thread, and until the report has come a
// cache that kept nothing answers from the disk while one that kept the old content still
// gives that: with settle, an answer that goes back is asked for again, and the change must
// be shown by several answers in a row within the while.
template <class Ask, class Shows>
auto seen(const Ask& ask, const Shows& shows, bool settle = false) {
  auto got = ask();
  if (internal::changeWatcher::reportsAtOnce()) return got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    while (!shows(got) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      got = ask();
    }
    if (!shows(got)) return got;
    bool backed = false;
    for (int i = 0; i < 3 && !backed; ++i) {
      auto again = ask();
      if (!shows(again)) {
        if (!settle || std::chrono::steady_clock::now() >= until) return again;
        got = std::move(again);
        backed = true;
      }
    }
    if (!backed) return got;
  }
}

// Names that need escaping somewhere, in the order a listing gives them: the name, as a
// request names it, and its line in the listing. Systems differ in which of them a file
// can have.
struct OddName {
  std::string name, target, line;
};
const OddName kOddNames[] = {
    {"100%.txt", "/odd/100%25.txt", "<a href=\"100%25.txt\">100%.txt</a>\n"},
    {"<&>\".txt", "/odd/%3C&%3E%22.txt", "<a href=\"%3C&%3E%22.txt\">&lt;&amp;&gt;&#34;.txt</a>\n"},
    {"c:d.txt", "/odd/c:d.txt", "<a href=\"./c:d.txt\">c:d.txt</a>\n"},
    {"caf\xC3\xA9.txt", "/odd/caf%C3%A9.txt", "<a href=\"caf%C3%A9.txt\">caf\xC3\xA9.txt</a>\n"},
    {"h#.txt", "/odd/h%23.txt", "<a href=\"h%23.txt\">h#.txt</a>\n"},
    {"q?.txt", "/odd/q%3F.txt", "<a href=\"q%3F.txt\">q?.txt</a>\n"},
    {"sp ace.txt", "/odd/sp%20ace.txt", "<a href=\"sp%20ace.txt\">sp ace.txt</a>\n"},
};

class FileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = makeTempDir("quarn-fs-");
    fs::create_directory(u8(root_ + "-aside"));
    for (const char* d : {"/sub", "/sub/a", "/site", "/odd", "/odd/d", "/empty-dir"}) {
      fs::create_directory(root_ + d);
    }
    writeFile(root_ + "/a.txt", "hello, world\n");
    writeFile(root_ + "/digits.txt", "0123456789");
    writeFile(root_ + "/empty.txt", "");
    writeFile(root_ + "/style.css", "body{}");
    writeFile(root_ + "/notes", "just some text\n");
    writeFile(root_ + "/picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    writeFile(root_ + "/page", "  <HTML><body>x</body></HTML>");
    writeFile(root_ + "/sub/b.txt", "b");
    fifo_ = os::testing::MakeFifo(root_ + "/pipe");
    writeFile(root_ + "/site/index.html", "<h1>site</h1>");
    for (const auto& o : kOddNames) {
      if (os::testing::FileNameAllowed(o.name)) writeFile(root_ + "/odd/" + o.name, o.name);
    }
    big_.resize(300 * 1024);
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 7 + i / 251);
    writeFile(root_ + "/big.bin", big_);
    writeFile(root_ + "/mid.bin", big_.substr(1000, 48 * 1024));
    mtime_ = mtimeOf(root_ + "/a.txt");

    auto mux = std::make_shared<ServeMux>();
    mux->Handle("/", StripPrefix("/", FileServer(root_)));
    mux->Handle("/files/", StripPrefix("/files/", FileServer(root_)));
    server_ = new testing::LoopbackServer(mux);
    addr_ = server_->Addr();
  }

  static void TearDownTestSuite() {
    delete server_;  // closed, and its serving waited for
    server_ = nullptr;
    removeTree(root_);
    removeTree(root_ + "-aside");
  }

  // Removes a tree the server has served. Where a directory held open by a cache cannot go
  // until the cache lets go of it (it does on the next change it sees), the tree is moved
  // aside instead, and goes with the root once the server is gone.
  static void discard(const std::string& path) {
    std::error_code ec;
    fs::remove_all(u8(path), ec);
    if (!ec) return;
    static int aside = 0;
    fs::rename(u8(path), u8(root_ + "-aside/" + std::to_string(++aside)), ec);
    EXPECT_FALSE(ec) << path << ": " << ec.message();
  }

  static Response get(const std::string& target, const Fields& fields = {}, const std::string& method = "GET") {
    return exchange(addr_, method, target, fields);
  }

  // The answer to a GET once it shows a change just made: this status and body.
  static Response fresh(const std::string& target, int status, const std::string& body) {
    return seen([&] { return get(target); }, [&](const Response& r) { return r.status == status && r.body == body; },
                true);
  }
  static Response fresh(const std::string& target, const std::string& body) { return fresh(target, 200, body); }

  static std::string root_, addr_, big_;
  static time_t mtime_;
  static bool fifo_;
  static testing::LoopbackServer* server_;
};

std::string FileServerTest::root_, FileServerTest::addr_, FileServerTest::big_;
time_t FileServerTest::mtime_;
bool FileServerTest::fifo_;
testing::LoopbackServer* FileServerTest::server_;

constexpr const char* kAny = "\x01any";

struct Case {
  std::string method, target;
  Fields fields;
  int status;
  std::string body;  // kAny: not checked
  Fields want;       // header values; an empty value means the header must be absent
};

void check(const Response& resp, const Case& c) {
  EXPECT_EQ(resp.status, c.status);
  if (c.body != kAny) {
    EXPECT_EQ(resp.body, c.body);
  }
  for (const auto& [k, v] : c.want) {
    if (v.empty()) {
      EXPECT_FALSE(resp.header.Has(k)) << k << ": " << resp.header.Get(k);
    } else {
      EXPECT_EQ(resp.header.Get(k), v) << k;
    }
  }
}

TEST_F(FileServerTest, FilesRedirectsAndErrors) {
  const std::string lastMod = internal::FormatHTTPDate(mtime_);
  const Fields notFound = {{"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Last-Modified", ""}};
  std::vector<Case> cases = {
      {"GET", "/a.txt", {}, 200, "hello, world\n",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "13"},
        {"Accept-Ranges", "bytes"}, {"Last-Modified", lastMod}}},
      {"HEAD", "/a.txt", {}, 200, "", {{"Content-Length", "13"}, {"Last-Modified", lastMod}}},
      {"GET", "/style.css", {}, 200, "body{}", {{"Content-Type", "text/css; charset=utf-8"}}},
      // No extension: the content decides.
      {"GET", "/notes", {}, 200, kAny, {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"GET", "/picture", {}, 200, kAny, {{"Content-Type", "image/png"}}},
      {"GET", "/page", {}, 200, kAny, {{"Content-Type", "text/html; charset=utf-8"}}},
      {"GET", "/empty.txt", {}, 200, "", {{"Content-Length", "0"}}},
      {"GET", "/missing", {}, 404, "404 page not found\n", notFound},
      {"GET", "/a.txt/x", {}, 404, "404 page not found\n", notFound},  // through a file
      {"GET", "/sub", {}, 301, kAny, {{"Location", "sub/"}}},
      {"GET", "/sub?x=1&y", {}, 301, kAny, {{"Location", "sub/?x=1&y"}}},
      {"GET", "/a.txt/", {}, 301, kAny, {{"Location", "../a.txt"}}},
      {"GET", "/site/index.html", {}, 301, kAny, {{"Location", "./"}}},
      {"GET", "/site/index.html?q", {}, 301, kAny, {{"Location", "./?q"}}},
      {"GET", "/site/", {}, 200, "<h1>site</h1>", {{"Content-Type", "text/html; charset=utf-8"}}},
      {"GET", "/site", {}, 301, kAny, {{"Location", "site/"}}},
      // Under a longer route the same relative redirects still land inside it.
      {"GET", "/files/sub", {}, 301, kAny, {{"Location", "sub/"}}},
      {"GET", "/files/a.txt", {}, 200, "hello, world\n", {}},
      // The route table cleans before anything reaches the files.
      {"GET", "/sub/../a.txt?v=2", {}, 301, kAny, {{"Location", "/a.txt?v=2"}}},
      {"GET", "/../../etc/passwd", {}, 301, kAny, {{"Location", "/etc/passwd"}}},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", {}, 301, kAny, {{"Location", "/etc/passwd"}}},
      {"GET", "/..%2f..%2fetc%2fpasswd", {}, 301, kAny, {{"Location", "/etc/passwd"}}},
      {"GET", "/etc/passwd", {}, 404, "404 page not found\n", {}},
      {"GET", "/files/..%2f..%2f..%2fetc%2fpasswd", {}, 301, kAny, {{"Location", "/etc/passwd"}}},
      // A NUL would cut the name short in the kernel: refused.
      {"GET", "/a.txt%00.html", {}, 500, "500 Internal Server Error\n", notFound},
      {"GET", "/%00", {}, 500, "500 Internal Server Error\n", {}},
      {"GET", "/big.bin", {}, 200, big_, {{"Content-Length", std::to_string(big_.size())}}},
  };
  // Odd names, escaped in the request.
  for (const auto& o : kOddNames) {
    if (os::testing::FileNameAllowed(o.name)) cases.push_back({"GET", o.target, {}, 200, o.name, {}});
  }
  // Nobody writes to this pipe: opening or reading it must not hold the request.
  if (fifo_) cases.push_back({"GET", "/pipe", {}, 200, "", {{"Content-Length", "0"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    check(get(c.target, c.fields, c.method), c);
  }
}

TEST_F(FileServerTest, BadRequestTargetsGetAClear4xx) {
  for (const char* target : {"/%zz", "/a%2", "/%"}) {
    SCOPED_TRACE(target);
    auto resp = get(target);
    EXPECT_GE(resp.status, 400);
    EXPECT_LT(resp.status, 500);
  }
}

TEST_F(FileServerTest, Listings) {
  std::string oddListing = "<pre>\n";
  for (const auto& o : kOddNames) {
    // The directory among them sorts between "caf\xC3\xA9.txt" and "h#.txt".
    if (o.name == "h#.txt") oddListing += "<a href=\"d/\">d/</a>\n";
    if (os::testing::FileNameAllowed(o.name)) oddListing += o.line;
  }
  oddListing += "</pre>\n";
  const Case cases[] = {
      {"GET", "/sub/", {}, 200, "<pre>\n<a href=\"a/\">a/</a>\n<a href=\"b.txt\">b.txt</a>\n</pre>\n",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"GET", "/empty-dir/", {}, 200, "<pre>\n</pre>\n", {}},
      {"HEAD", "/sub/", {}, 200, "", {{"Content-Length", "59"}, {"Content-Type", "text/html; charset=utf-8"}}},
      {"GET", "/odd/", {}, 200, oddListing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    check(get(c.target, c.fields, c.method), c);
  }
  // The listing carries the directory's time and honours If-Modified-Since.
  auto resp = get("/sub/");
  std::string lm = resp.header.Get("Last-Modified");
  ASSERT_FALSE(lm.empty());
  EXPECT_EQ(get("/sub/", {{"If-Modified-Since", lm}}).status, 304);
}

TEST_F(FileServerTest, Conditionals) {
  const std::string now = internal::FormatHTTPDate(mtime_);
  const std::string before = internal::FormatHTTPDate(mtime_ - 3600);
  const std::string after = internal::FormatHTTPDate(mtime_ + 3600);
  const Fields gone304 = {{"Content-Type", ""}, {"Content-Length", ""}};
  const Case cases[] = {
      {"GET", "/a.txt", {{"If-Modified-Since", now}}, 304, "", gone304},
      {"HEAD", "/a.txt", {{"If-Modified-Since", after}}, 304, "", gone304},
      {"GET", "/a.txt", {{"If-Modified-Since", before}}, 200, "hello, world\n", {}},
      {"GET", "/a.txt", {{"If-Modified-Since", "garbage"}}, 200, "hello, world\n", {}},
      // The other two date formats clients send.
      {"GET", "/a.txt", {{"If-Modified-Since", "Friday, 31-Dec-99 23:59:59 GMT"}}, 200, kAny, {}},
      {"GET", "/a.txt", {{"If-Modified-Since", "Sun Nov  6 08:49:37 2096"}}, 304, "", {}},
      {"GET", "/a.txt", {{"If-Unmodified-Since", before}}, 412, "", {}},
      {"GET", "/a.txt", {{"If-Unmodified-Since", now}}, 200, kAny, {}},
      // Without an entity tag nothing but "*" matches.
      {"GET", "/a.txt", {{"If-Match", "\"abc\""}}, 412, "", {}},
      {"GET", "/a.txt", {{"If-Match", "*"}}, 200, kAny, {}},
      {"GET", "/a.txt", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200, kAny, {}},
      {"GET", "/a.txt", {{"If-None-Match", "*"}}, 304, "", gone304},
      {"HEAD", "/a.txt", {{"If-None-Match", "W/\"x\", *"}}, 304, "", {}},
      {"POST", "/a.txt", {{"If-None-Match", "*"}}, 412, "", {}},
      // If-None-Match decides alone when present.
      {"GET", "/a.txt", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", now}}, 200, kAny, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.fields[0].first + ": " + c.fields[0].second);
    check(get(c.target, c.fields, c.method), c);
  }
}

TEST_F(FileServerTest, Ranges) {
  const std::string now = internal::FormatHTTPDate(mtime_);
  const std::string before = internal::FormatHTTPDate(mtime_ - 3600);
  std::string many = "bytes=";
  for (int i = 0; i < 1500; ++i) many += "0-0,";
  const Case cases[] = {
      {"GET", "/digits.txt", {{"Range", "bytes=0-3"}}, 206, "0123",
       {{"Content-Range", "bytes 0-3/10"}, {"Content-Length", "4"}}},
      {"GET", "/digits.txt", {{"Range", "bytes=-3"}}, 206, "789", {{"Content-Range", "bytes 7-9/10"}}},
      {"GET", "/digits.txt", {{"Range", "bytes=7-"}}, 206, "789", {{"Content-Range", "bytes 7-9/10"}}},
      {"GET", "/digits.txt", {{"Range", "bytes=5-100"}}, 206, "56789", {{"Content-Range", "bytes 5-9/10"}}},
      {"GET", "/digits.txt", {{"Range", "bytes=-100"}}, 206, "0123456789", {{"Content-Range", "bytes 0-9/10"}}},
      {"GET", "/digits.txt", {{"Range", "bytes= 2-2 ,"}}, 206, "2", {}},
      {"HEAD", "/digits.txt", {{"Range", "bytes=0-3"}}, 206, "", {{"Content-Length", "4"}}},
      {"GET", "/digits.txt", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */10"}}},
      {"GET", "/digits.txt", {{"Range", "bytes=-0"}}, 416, kAny, {{"Content-Range", "bytes */10"}}},
      {"GET", "/digits.txt", {{"Range", "bytes=3-1"}}, 416, "invalid range\n", {{"Content-Range", ""}}},
      {"GET", "/digits.txt", {{"Range", "items=0-1"}}, 416, "invalid range\n", {}},
      {"GET", "/digits.txt", {{"Range", "bytes=abc"}}, 416, "invalid range\n", {}},
      {"GET", "/digits.txt", {{"Range", "bytes=--1"}}, 416, "invalid range\n", {}},
      {"GET", "/digits.txt", {{"Range", "bytes=-1-2"}}, 416, "invalid range\n", {}},
      {"GET", "/digits.txt", {{"Range", "bytes=99999999999999999999-"}}, 416, "invalid range\n", {}},
      {"GET", "/digits.txt", {{"Range", "bytes=0-99999999999999999999"}}, 416, "invalid range\n", {}},
      // More bytes asked for than there are: the whole file instead.
      {"GET", "/digits.txt", {{"Range", many}}, 200, "0123456789", {{"Content-Range", ""}}},
      {"GET", "/digits.txt", {{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", {}},
      // An empty file has nothing to cut: sent whole.
      {"GET", "/empty.txt", {{"Range", "bytes=0-"}}, 416, kAny, {{"Content-Range", "bytes */0"}}},
      {"GET", "/empty.txt", {{"Range", "bytes=-5"}}, 200, "", {{"Content-Range", ""}}},
      {"GET", "/digits.txt", {{"Range", "bytes=0-3"}, {"If-Range", now}}, 206, "0123", {}},
      {"GET", "/digits.txt", {{"Range", "bytes=0-3"}, {"If-Range", before}}, 200, "0123456789", {}},
      {"GET", "/digits.txt", {{"Range", "bytes=0-3"}, {"If-Range", "\"tag\""}}, 200, "0123456789", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields[0].second.substr(0, 40) + (c.fields.size() > 1 ? " " + c.fields[1].second : ""));
    check(get(c.target, c.fields, c.method), c);
  }
}

// Parses a multipart/byteranges body into (Content-Range, bytes) pairs.
std::vector<std::pair<std::string, std::string>> parts(const Response& resp) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string ct = resp.header.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  if (!ct.starts_with(prefix)) return out;
  std::string delim = "--" + ct.substr(prefix.size());
  const std::string& b = resp.body;
  size_t pos = 0;
  while (true) {
    size_t start = b.find(delim, pos);
    if (start == std::string::npos) break;
    start += delim.size();
    if (b.compare(start, 2, "--") == 0) break;
    size_t headEnd = b.find("\r\n\r\n", start);
    std::string head = b.substr(start, headEnd - start);
    size_t next = b.find("\r\n" + delim, headEnd);
    std::string cr = head.substr(head.find("Content-Range: ") + 15);
    cr = cr.substr(0, cr.find("\r\n"));
    out.emplace_back(cr, b.substr(headEnd + 4, next - headEnd - 4));
    pos = next;
  }
  return out;
}

TEST_F(FileServerTest, MultipleRanges) {
  auto resp = get("/digits.txt", {{"Range", "bytes=0-1,4-5,-1"}});
  ASSERT_EQ(resp.status, 206);
  EXPECT_EQ(resp.header.Get("Content-Length"), std::to_string(resp.body.size()));
  auto ps = parts(resp);
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0], std::make_pair(std::string("bytes 0-1/10"), std::string("01")));
  EXPECT_EQ(ps[1], std::make_pair(std::string("bytes 4-5/10"), std::string("45")));
  EXPECT_EQ(ps[2], std::make_pair(std::string("bytes 9-9/10"), std::string("9")));
  EXPECT_TRUE(resp.body.ends_with("--\r\n"));
  EXPECT_NE(resp.body.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);

  // Many small ranges of a large file stream as many parts, with an exact length, up to a
  // cap; one range more and the file is sent whole.
  auto smallRanges = [](int n) {
    std::string many = "bytes=";
    for (int i = 0; i < n; ++i) many += std::to_string(i * 100) + "-" + std::to_string(i * 100 + 2) + ",";
    return many;
  };
  resp = get("/big.bin", {{"Range", smallRanges(200)}});
  ASSERT_EQ(resp.status, 206);
  EXPECT_EQ(resp.header.Get("Content-Length"), std::to_string(resp.body.size()));
  ps = parts(resp);
  ASSERT_EQ(ps.size(), 200u);
  EXPECT_EQ(ps[199].second, big_.substr(19900, 3));
  resp = get("/big.bin", {{"Range", smallRanges(201)}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_FALSE(resp.header.Has("Content-Range"));
  EXPECT_TRUE(resp.body == big_);

  resp = get("/big.bin", {{"Range", "bytes=100000-100009,200000-"}});
  ps = parts(resp);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[1].second, big_.substr(200000));
}

TEST_F(FileServerTest, ChangedFileIsSeenAtOnce) {
  std::string path = root_ + "/changing.txt";
  writeFile(path, "one");
  EXPECT_EQ(fresh("/changing.txt", "one").body, "one");
  writeFile(path, "two!");
  EXPECT_EQ(fresh("/changing.txt", "two!").body, "two!");
  // Replaced by rename, as editors and deploy tools do.
  writeFile(path + ".new", "three");
  fs::rename(path + ".new", path);
  EXPECT_EQ(fresh("/changing.txt", "three").body, "three");
  fs::remove(path);
  EXPECT_EQ(fresh("/changing.txt", 404, "404 page not found\n").status, 404);
  writeFile(path, "back");
  EXPECT_EQ(fresh("/changing.txt", "back").body, "back");
  // Rewritten in place with the same size within the same second: only the content differs.
  writeFile(path, "bbbb");
  EXPECT_EQ(fresh("/changing.txt", "bbbb").body, "bbbb");
  writeFile(path, "cccc");
  EXPECT_EQ(fresh("/changing.txt", "cccc").body, "cccc");
  {
    // Written through a descriptor opened before the file was served: no open or close to
    // tell, only the writes themselves.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(fresh("/changing.txt", "cccc").body, "cccc");
    ASSERT_TRUE(f.seekp(1).write("ee", 2).flush());
    EXPECT_EQ(fresh("/changing.txt", "ceec").body, "ceec");
    ASSERT_TRUE(f.seekp(4).write("!", 1).flush());
    EXPECT_EQ(fresh("/changing.txt", "ceec!").body, "ceec!");
  }
  fs::remove(path);
}

// The io thread learns of a change without asking the kernel on every request: the very
// next request after each change must still see it, however quickly it follows.
TEST_F(FileServerTest, EveryChangeIsSeenByTheNextRequest) {
  std::string path = root_ + "/rapid.txt";
  for (int i = 0; i < 200; ++i) {
    std::string want = "v" + std::to_string(i);
    if (i % 2 == 0) {
      writeFile(path, want);
    } else {
      writeFile(path + ".new", want);
      fs::rename(path + ".new", path);
    }
    ASSERT_EQ(fresh("/rapid.txt", want).body, want) << "change " << i;
  }
  fs::remove(path);
}

// Threads serve from caches of their own: a change must reach each of them, not only the
// one whose thread happens to notice it first.
TEST_F(FileServerTest, ChangeIsSeenFromEveryThread) {
  std::string path = root_ + "/threads.txt";
  writeFile(path, "one");
  auto h = FileServer(root_);
  auto serveOnThreads = [&](const std::string& want) {
    std::vector<std::string> got(4);
    std::vector<std::thread> ts;
    for (auto& g : got) {
      ts.emplace_back([&h, &g, &want] {
        g = seen([&] { return testing::ServeInProcess(*h, "GET", "/threads.txt").body; },
                 [&](const std::string& body) { return body == want; });
      });
    }
    for (auto& t : ts) t.join();
    for (const auto& g : got) EXPECT_EQ(g, want);
  };
  serveOnThreads("one");
  serveOnThreads("one");
  writeFile(path, "two!");
  serveOnThreads("two!");
  fs::remove(path);
  for (int i = 0; i < 4; ++i) {
    std::thread([&h] {
      EXPECT_EQ(seen([&] { return testing::ServeInProcess(*h, "GET", "/threads.txt").status; },
                     [](int status) { return status == 404; }),
                404);
    }).join();
  }
}

TEST_F(FileServerTest, ChangedDirectoriesAreSeenAtOnce) {
  std::string dir = root_ + "/moving";
  fs::create_directory(dir);
  writeFile(dir + "/f.txt", "f");
  EXPECT_EQ(fresh("/moving/f.txt", "f").body, "f");
  const std::string one = "<pre>\n<a href=\"f.txt\">f.txt</a>\n</pre>\n";
  EXPECT_EQ(fresh("/moving/", one).body, one);
  writeFile(dir + "/g.txt", "g");
  const std::string two = "<pre>\n<a href=\"f.txt\">f.txt</a>\n<a href=\"g.txt\">g.txt</a>\n</pre>\n";
  EXPECT_EQ(fresh("/moving/", two).body, two);
  // A directory renamed away takes its files with it.
  fs::rename(dir, dir + "2");
  EXPECT_EQ(fresh("/moving/f.txt", 404, "404 page not found\n").status, 404);
  EXPECT_EQ(fresh("/moving2/f.txt", "f").body, "f");
  // A file reached through a symlink follows its target, wherever that lives.
  std::string outside = root_ + "-outside.txt";
  writeFile(outside, "v1");
  if (makeSymlink(outside, root_ + "/link.txt")) {
    EXPECT_EQ(get("/link.txt").body, "v1");
    writeFile(outside, "v2");
    EXPECT_EQ(get("/link.txt").body, "v2");
    fs::remove(root_ + "/link.txt");
  }
  fs::remove(outside);
  discard(dir + "2");
}

// The expected page for these entry names, given in order.
std::string listingOf(std::initializer_list<const char*> names) {
  std::string body = "<pre>\n";
  for (std::string n : names) body += "<a href=\"" + n + "\">" + n + "</a>\n";
  return body + "</pre>\n";
}

// Each change is made right after the listing was served twice (built, then kept), so
// the next request can only be right if the kept page was dropped. The steps follow each
// other within the same second, where the directory's time alone would not tell.
// Every entry made in a watched directory is reported, whatever the length of its name: the
// record of a one-letter name is shorter than the record type itself.
TEST_F(FileServerTest, WatcherReportsEntriesOfEveryNameLength) {
  const std::string dir = root_ + "/names";
  ASSERT_TRUE(fs::create_directory(dir));
  writeFile(dir + "/keep.txt", "k");  // an empty directory is not watched
  for (const std::string name : {"x", "xy", "xyz", "wxyz1", "a-rather-longer-name.txt"}) {
    for (bool isDir : {false, true}) {
      SCOPED_TRACE(name + (isDir ? " (directory)" : " (file)"));
      internal::changeWatcher w;
      ASSERT_TRUE(w.watch(dir));
      EXPECT_FALSE(w.changed());
      if (isDir) ASSERT_TRUE(fs::create_directory(dir + "/" + name));
      else writeFile(dir + "/" + name, "n");
      // Where reports come late, a bounded while for this one.
      bool reported = w.changed();
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !reported && !internal::changeWatcher::reportsAtOnce() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        reported = w.changed();
      }
      EXPECT_TRUE(reported);
      fs::remove(dir + "/" + name);
    }
  }
  discard(dir);
}

TEST_F(FileServerTest, ListingsAreNeverStale) {
  const std::string dir = root_ + "/live";
  ASSERT_TRUE(fs::create_directory(dir));
  auto in = [&](const std::string& rel) { return dir + "/" + rel; };
  const std::string outside = root_ + "-index.html";
  // Symlinks are the one step a system may not offer to everyone (Windows asks for a right).
  const bool links = makeSymlink(outside, root_ + "/probe-link");
  if (links) fs::remove(root_ + "/probe-link");
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string target;
    int status;
    std::string body;
    bool needsLinks = false;
  };
  const Step steps[] = {
      {"first file", [&] { writeFile(in("a.txt"), "a"); }, "/live/", 200, listingOf({"a.txt"})},
      {"added", [&] { writeFile(in("b.txt"), "b"); }, "/live/", 200, listingOf({"a.txt", "b.txt"})},
      {"removed", [&] { fs::remove(in("a.txt")); }, "/live/", 200, listingOf({"b.txt"})},
      {"renamed", [&] { fs::rename(in("b.txt"), in("c.txt")); }, "/live/", 200, listingOf({"c.txt"})},
      {"directory made", [&] { fs::create_directory(in("d")); }, "/live/", 200, listingOf({"c.txt", "d/"})},
      {"file in a subdirectory", [&] { writeFile(in("d/x"), "x"); }, "/live/d/", 200, listingOf({"x"})},
      {"subdirectory renamed", [&] { fs::rename(in("d"), in("e")); }, "/live/", 200, listingOf({"c.txt", "e/"})},
      {"old subdirectory gone", [] {}, "/live/d/", 404, "404 page not found\n"},
      {"file replaced by a directory", [&] { fs::remove(in("c.txt")), fs::create_directory(in("c.txt")); },
       "/live/", 200, listingOf({"c.txt/", "e/"})},
      {"index page added", [&] { writeFile(in("index.html"), "home"); }, "/live/", 200, "home"},
      {"index page removed", [&] { fs::remove(in("index.html")); }, "/live/", 200, listingOf({"c.txt/", "e/"})},
      // The link's target appears outside the served tree, where no event is raised for it.
      {"index page as a dangling link", [&] { makeSymlink(outside, in("index.html")); }, "/live/", 200,
       listingOf({"c.txt/", "e/", "index.html"}), true},
      {"link target made", [&] { writeFile(outside, "linked"); }, "/live/", 200, "linked", true},
      {"empty directory made", [&] { fs::create_directory(in("f")); }, "/live/f/", 200, listingOf({})},
      {"empty directory removed", [&] { fs::remove(in("f")); }, "/live/f/", 404, "404 page not found\n"},
      {"listed directory renamed", [&] { fs::rename(dir, dir + "2"); }, "/live/", 404, "404 page not found\n"},
      {"seen under its new name", [] {}, "/live2/e/", 200, listingOf({"x"})},
  };
  for (const auto& st : steps) {
    if (st.needsLinks && !links) continue;
    SCOPED_TRACE(st.what);
    st.change();
    // The second ask must not go back to before the change. Where reports come late
    // (Windows), the promise is only that a reported change is never gone back on: a cache
    // that has heard nothing yet may still answer from before it, so there the second ask
    // settles as the first.
    const bool late = !internal::changeWatcher::reportsAtOnce();
    for (int i = 0; i < 2; ++i) {
      auto resp = i == 0 || late ? fresh(st.target, st.status, st.body) : get(st.target);
      EXPECT_EQ(resp.status, st.status);
      EXPECT_EQ(resp.body, st.body);
      if (resp.status == 200 && st.body.starts_with("<pre>")) {
        // The label must move with the content, or a client would be told its old copy is current.
        EXPECT_EQ(resp.header.Get("Last-Modified"), internal::FormatHTTPDate(mtimeOf(root_ + st.target)));
        EXPECT_EQ(resp.header.Get("Content-Length"), std::to_string(st.body.size()));
      }
    }
  }
  fs::remove(outside);
  discard(dir + "2");
}

// The cache keeps what it opened (the same open file, with a small file's bytes) while
// nothing changes, and lets go of it once a change is reported. Each case starts a cache,
// opens a name twice, makes one change, and then must see it.
TEST_F(FileServerTest, CacheKeepsWhatItOpenedUntilAChange) {
  const std::string dir = root_ + "/kept";
  ASSERT_TRUE(fs::create_directories(dir + "/sub"));
  auto in = [&](const std::string& rel) { return dir + "/" + rel; };
  writeFile(in("w.txt"), "aaaa");
  writeFile(in("r.txt"), "old");
  writeFile(in("d.txt"), "doomed");
  writeFile(in("sub/a"), "a");  // an empty directory may not be kept at all
  const std::string gone = "errno " + std::to_string(ENOENT);
  struct ChangeCase {
    std::string what;
    std::string name;
    std::function<void()> change;
    bool listing;      // the directory's kept listing must go; else the file must read as want
    std::string want;
  };
  const ChangeCase cases[] = {
      {"rewritten in place", "/kept/w.txt", [&] { writeFile(in("w.txt"), "bbbb"); }, false, "bbbb"},
      {"replaced by rename", "/kept/r.txt",
       [&] { writeFile(in("r.new"), "new"), fs::rename(in("r.new"), in("r.txt")); }, false, "new"},
      {"removed", "/kept/d.txt", [&] { fs::remove(in("d.txt")); }, false, gone},
      {"new file in a listed directory", "/kept", [&] { writeFile(in("n.txt"), "n"); }, true, ""},
      {"new entry in a listed subdirectory", "/kept/sub", [&] { writeFile(in("sub/x"), "x"); }, true, ""},
      {"entry removed from a listed directory", "/kept", [&] { fs::remove(in("n.txt")); }, true, ""},
      {"listed subdirectory renamed", "/kept/sub", [&] { fs::rename(in("sub"), in("sub2")); }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    internal::FileCache cache(root_);
    auto [first, err] = cache.Open(c.name);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(cache.Open(c.name).first, first) << "opened again";
    auto kept = std::make_shared<internal::Listing>();
    if (c.listing) {
      cache.KeepListing(c.name, cache.BeginListing(c.name, *first), kept);
      EXPECT_EQ(cache.FindListing(c.name), kept);
    } else {
      EXPECT_TRUE(first->hasData);
    }
    first.reset();
    c.change();
    if (c.listing) {
      auto stillKept = [&] {
        cache.Open(c.name);
        return cache.FindListing(c.name) == kept;
      };
      EXPECT_FALSE(seen(stillKept, [](bool k) { return !k; }));
    } else {
      auto content = [&] {
        auto [f, e] = cache.Open(c.name);
        return e != 0 ? "errno " + std::to_string(e) : f->data;
      };
      EXPECT_EQ(seen(content, [&](const std::string& got) { return got == c.want; }), c.want);
    }
  }
  removeTree(dir);
}

// A file written on and on (a log kept beside the served files) is no change to what the
// cache holds: the files kept beside it and their directory's listing stay, until one of
// them changes.
TEST_F(FileServerTest, WritesIntoAnotherFileKeepWhatIsKept) {
  const std::string dir = root_ + "/busy";
  ASSERT_TRUE(fs::create_directory(dir));
  writeFile(dir + "/page.txt", "page");
  writeFile(dir + "/log.txt", "");
  internal::FileCache cache(root_);
  auto [page, err] = cache.Open("/busy/page.txt");
  ASSERT_EQ(err, 0);
  auto [listed, derr] = cache.Open("/busy");
  ASSERT_EQ(derr, 0);
  auto listing = std::make_shared<internal::Listing>();
  cache.KeepListing("/busy", cache.BeginListing("/busy", *listed), listing);
  {
    std::ofstream log(u8(dir + "/log.txt"), std::ios::binary | std::ios::app);
    for (int i = 0; i < 100; ++i) log << "line " << i << "\n" << std::flush;
  }
  // Where reports come late, long enough for one to have come.
  if (!internal::changeWatcher::reportsAtOnce()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cache.Open("/busy/page.txt").first, page);
  EXPECT_EQ(cache.Open("/busy").first, listed);
  EXPECT_EQ(cache.FindListing("/busy"), listing);

  writeFile(dir + "/page.txt", "page 2");
  auto content = [&] { return cache.Open("/busy/page.txt").first->data; };
  EXPECT_EQ(seen(content, [](const std::string& got) { return got == "page 2"; }), "page 2");
  page.reset();
  listed.reset();
  discard(dir);
}

// Caches of one tree render a directory's page once for them all: another cache gives the
// same bytes (waiting for them while they are being rendered), large or small, until a
// change that any of them could have seen; then the page goes, held by nobody.
TEST_F(FileServerTest, CachesOfOneTreeShareAListing) {
  const std::string dir = root_ + "/listed";
  ASSERT_TRUE(fs::create_directory(dir));
  writeFile(dir + "/a.txt", "a");
  std::atomic<uint64_t> changes{0};
  internal::ListingShare share;
  internal::FileCache a(root_, 2, &changes, &share), b(root_, 2, &changes, &share);
  // What a request asks of its cache before it renders a page; rendering, it hands over page.
  auto ask = [&](internal::FileCache& c, const std::shared_ptr<const internal::Listing>& page) {
    auto [d, err] = c.Open("/listed");
    EXPECT_EQ(err, 0);
    if (auto l = c.FindListing("/listed")) return l;
    auto ticket = c.BeginListing("/listed", *d);
    if (auto l = c.SharedListing("/listed", ticket)) return l;
    c.EndListing("/listed", ticket, page);
    return page;
  };
  auto pageOf = [](size_t size) {
    auto l = std::make_shared<internal::Listing>();
    l->body.assign(size, 'x');
    return std::shared_ptr<const internal::Listing>(l);
  };
  const struct {
    const char* what;
    size_t size;
  } cases[] = {{"small, kept by each cache too", 100}, {"larger than a cache keeps", 3 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = pageOf(c.size);
    ASSERT_EQ(seen([&] { return ask(a, page); }, [&](const auto& l) { return l == page; }), page);
    EXPECT_EQ(ask(b, pageOf(1)), page) << "rendered again";
    EXPECT_EQ(ask(b, pageOf(1)), page) << "rendered again";
    EXPECT_EQ(ask(a, pageOf(1)), page) << "rendered again";
    std::weak_ptr<const internal::Listing> held = page;
    page.reset();
    writeFile(dir + "/" + std::to_string(c.size), "");
    auto next = pageOf(2);
    EXPECT_EQ(seen([&] { return ask(b, next); }, [&](const auto& l) { return l == next; }), next) << "stale page";
    EXPECT_EQ(ask(a, pageOf(1)), next);
    EXPECT_TRUE(held.expired()) << "the old page is still held";
    writeFile(dir + "/" + std::to_string(c.size) + "-next", "");  // the next case starts afresh
  }

  // While one cache renders, another waits for its page rather than rendering its own; a
  // rendering that fails lets it render instead.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "rendering fails" : "rendering succeeds");
    const std::string name = fails ? "/listed/f" : "/listed/s";
    ASSERT_TRUE(fs::create_directory(root_ + name));
    writeFile(root_ + name + "/x", "");
    // Where reports come late, a cache that hears of these writes mid-render drops its page
    // as it should: they are let arrive first, as in the case above.
    if (!internal::changeWatcher::reportsAtOnce()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      a.Open(name);
      b.Open(name);
    }
    auto [d, err] = a.Open(name);
    ASSERT_EQ(err, 0);
    auto ticket = a.BeginListing(name, *d);
    ASSERT_EQ(a.SharedListing(name, ticket), nullptr);
    ASSERT_NE(ticket.flight, 0u) << "not rendering for the others";
    auto page = pageOf(10), own = pageOf(20);
    std::shared_ptr<const internal::Listing> got;
    auto waiter = std::async(std::launch::async, [&] {
      auto [bd, berr] = b.Open(name);
      ASSERT_EQ(berr, 0);
      auto bt = b.BeginListing(name, *bd);
      got = b.SharedListing(name, bt);
      if (!got) {
        b.EndListing(name, bt, own);
        got = own;
      }
    });
    // Long enough, most often, for the waiter to be waiting; either way it must get the page.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a.EndListing(name, ticket, fails ? nullptr : page);
    os::testing::WaitFor(waiter, "the second cache to get a listing once the first ended its own");
    EXPECT_EQ(got, fails ? own : page);
  }
  discard(dir);
}

// Caches that serve one tree side by side (one per io thread) hear of a change each on its
// own time where reports come late: once one has answered with the change, another never
// answers with what was there before it.
TEST_F(FileServerTest, CachesOfOneTreeNeverGoBackOnAChange) {
  const std::string dir = root_ + "/shared";
  ASSERT_TRUE(fs::create_directory(dir));
  writeFile(dir + "/f.txt", "v1");
  std::atomic<uint64_t> changes{0};
  internal::FileCache a(root_, 2, &changes), b(root_, 2, &changes);
  auto content = [](internal::FileCache& c) {
    auto [f, e] = c.Open("/shared/f.txt");
    return e != 0 ? "errno " + std::to_string(e) : f->data;
  };
  EXPECT_EQ(content(a), "v1");
  EXPECT_EQ(content(b), "v1");
  if (!internal::changeWatcher::reportsAtOnce()) {
    // Another cache's news alone, before b's own has come: what b keeps goes.
    auto kept = b.Open("/shared/f.txt").first;
    ASSERT_TRUE(kept->hasData);
    ASSERT_EQ(b.Open("/shared/f.txt").first.get(), kept.get());
    changes.fetch_add(1);
    EXPECT_NE(b.Open("/shared/f.txt").first.get(), kept.get()) << "still kept";
  }
  writeFile(dir + "/f.txt", "v2");
  EXPECT_EQ(seen([&] { return content(a); }, [](const std::string& got) { return got == "v2"; }), "v2");
  EXPECT_EQ(content(b), "v2");
  discard(dir);
}

// A file system whose changes are not all reported (here the kernel's own files, as on a
// network share a change made by another machine) has nothing kept: each open sees the file
// as it is now.
TEST_F(FileServerTest, NothingIsKeptWhereChangesGoUnreported) {
  std::error_code ec;
  // Under Wine the path names Linux's /proc, which Wine's own watch may take for a folder.
  if (!fs::is_regular_file("/proc/self/stat", ec) || os::testing::RunsUnderWine()) GTEST_SKIP() << "no /proc here";
  internal::FileCache cache("/proc/self");
  auto first = cache.Open("/stat").first;
  ASSERT_TRUE(first);
  EXPECT_NE(cache.Open("/stat").first, first);
  EXPECT_FALSE(internal::changeWatcher().watch("/proc/self"));
}

// Small files kept as bytes hold no descriptor, so a few hundred of them fit in a cache
// however thinly the descriptor budget is split (here among 16 io threads' caches), and
// large files that do hold one do not push them out.
TEST_F(FileServerTest, HundredsOfSmallFilesAreKeptWhateverTheDescriptorBudget) {
  const std::string dir = root_ + "/small";
  ASSERT_TRUE(fs::create_directory(dir));
  const int n = 300;
  for (int i = 0; i < n; ++i) writeFile(dir + "/" + std::to_string(i), std::to_string(i));
  const std::string large(internal::kSendFromFileMin + 1, 'x');
  for (int i = 0; i < 100; ++i) writeFile(dir + "/large-" + std::to_string(i), large);
  internal::FileCache cache(root_, 16);
  std::vector<std::shared_ptr<const internal::OpenFile>> first;
  for (int i = 0; i < n; ++i) first.push_back(cache.Open("/small/" + std::to_string(i)).first);
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    auto f = cache.Open("/small/" + std::to_string(i)).first;
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, std::to_string(i));
    kept += f == first[static_cast<size_t>(i)];
  }
  EXPECT_EQ(kept, n);

  // More large files than the descriptor budget (each holds one) make room among
  // themselves: the small files stay kept.
  for (int i = 0; i < 100; ++i) {
    auto f = cache.Open("/small/large-" + std::to_string(i)).first;
    ASSERT_TRUE(f);
    EXPECT_EQ(f->st.size, static_cast<int64_t>(large.size()));
  }
  kept = 0;
  for (int i = 0; i < n; ++i) kept += cache.Open("/small/" + std::to_string(i)).first == first[static_cast<size_t>(i)];
  EXPECT_EQ(kept, n);
  first.clear();
  discard(dir);
}

// Two more io threads busy sending, for the process, as a balancer would count them.
struct SeveralThreadsSending {
  SeveralThreadsSending() {
    internal::noteSendingThreads(2, 0);
    EXPECT_TRUE(internal::sendsContend());
  }
  ~SeveralThreadsSending() { internal::noteSendingThreads(0, 2); }
  SeveralThreadsSending(const SeveralThreadsSending&) = delete;
  SeveralThreadsSending& operator=(const SeveralThreadsSending&) = delete;
};

// A file small enough to be kept with its bytes but large enough to go out from the file
// itself on plain TCP while one io thread is busy, and from the kept bytes while several
// are: every way of asking for it gives the same bytes, first open or kept, either way.
TEST_F(FileServerTest, KeptMidSizeFileWholeAndInRanges) {
  const std::string mid = big_.substr(1000, 48 * 1024);
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first open" : pass == 1 ? "kept" : "kept, several threads busy");
    std::optional<SeveralThreadsSending> busy;
    if (pass == 2) busy.emplace();
    auto resp = get("/mid.bin");
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body == mid) << resp.body.size();
    resp = get("/mid.bin", {{"Range", "bytes=40000-"}});
    EXPECT_EQ(resp.status, 206);
    EXPECT_TRUE(resp.body == mid.substr(40000)) << resp.body.size();
    resp = get("/mid.bin", {{"Range", "bytes=1-40000,45000-45001"}});
    auto ps = parts(resp);
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_TRUE(ps[0].second == mid.substr(1, 40000));
    EXPECT_EQ(ps[1].second, mid.substr(45000, 2));
    resp = get("/mid.bin", {}, "HEAD");
    EXPECT_EQ(resp.header.Get("Content-Length"), std::to_string(mid.size()));
    EXPECT_EQ(resp.body, "");
  }
}

// Larger than what a response holds back to send with its header.
TEST_F(FileServerTest, LargeListing) {
  const std::string dir = root_ + "/many";
  ASSERT_TRUE(fs::create_directory(dir));
  std::string want = "<pre>\n";
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%04d.txt", i);
    writeFile(dir + "/" + name, "");
    want += std::string("<a href=\"") + name + "\">" + name + "</a>\n";
  }
  want += "</pre>\n";
  ASSERT_GT(want.size(), 32u * 1024);
  for (const char* method : {"GET", "GET", "HEAD"}) {
    auto resp = get("/many/", {}, method);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header.Get("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(resp.body, method == std::string("HEAD") ? "" : want);
  }
  // Clients that ask at once, on several io threads, all get the whole page; after a
  // change, all get the new one.
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "after a change" : "unchanged");
    if (changed) {
      writeFile(dir + "/zzzz.txt", "");
      want.insert(want.size() - 7, "<a href=\"zzzz.txt\">zzzz.txt</a>\n");
      EXPECT_EQ(fresh("/many/", want).body, want);
    }
    std::vector<Response> got(8);
    std::vector<std::thread> clients;
    for (auto& g : got) clients.emplace_back([&g] { g = get("/many/"); });
    for (auto& t : clients) t.join();
    for (const auto& g : got) EXPECT_EQ(g.body, want);
  }
  discard(dir);
}

TEST_F(FileServerTest, RootSwappedByRenamingASymlink) {
  std::string base = root_ + "/deploy";
  fs::create_directory(base);
  for (const char* rel : {"rel1", "rel2"}) {
    fs::create_directory(base + "/" + rel);
    writeFile(base + "/" + rel + "/x.txt", rel);
  }
  if (!makeSymlink("rel1", base + "/current")) {
    removeTree(base);
    GTEST_SKIP() << "this process may not make symlinks";
  }
  auto h = FileServer(base + "/current");
  auto x = [&] { return testing::ServeInProcess(*h, "GET", "/x.txt").body; };
  EXPECT_EQ(x(), "rel1");
  EXPECT_EQ(x(), "rel1");
  ASSERT_TRUE(makeSymlink("rel2", base + "/next"));
  fs::rename(base + "/next", base + "/current");
  EXPECT_EQ(seen(x, [](const std::string& body) { return body == "rel2"; }), "rel2");
  h.reset();
  removeTree(base);
}

// The same swap without links: the served directory itself renamed away and another renamed
// into its place. Nothing below the root changes; only its entry in the directory above.
TEST_F(FileServerTest, RootSwappedByRenamingDirectories) {
  std::string base = root_ + "/deploy-dirs";
  fs::create_directory(base);
  for (const char* rel : {"current", "next"}) {
    fs::create_directory(base + "/" + rel);
    writeFile(base + "/" + rel + "/x.txt", rel);
  }
  auto h = FileServer(base + "/current");
  auto x = [&] { return testing::ServeInProcess(*h, "GET", "/x.txt").body; };
  EXPECT_EQ(x(), "current");
  EXPECT_EQ(x(), "current");
  fs::rename(base + "/current", base + "/old");
  fs::rename(base + "/next", base + "/current");
  EXPECT_EQ(seen(x, [](const std::string& body) { return body == "next"; }), "next");
  h.reset();  // its watches stand in the way of removing what they watch, on some systems
  removeTree(base);
}

TEST_F(FileServerTest, ForbiddenFile) {
  std::string path = root_ + "/secret.txt";
  writeFile(path, "s");
  if (!os::testing::MakeUnreadable(path)) {
    fs::remove(path);
    GTEST_SKIP() << "rights to read a file do not bind this process";
  }
  auto resp = get("/secret.txt");
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, "403 Forbidden\n");
  fs::remove(path);
}

TEST_F(FileServerTest, HandlerChosenContentTypeIsKept) {
  auto fs = FileServer(root_);
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "application/x-custom");
    fs->ServeHTTP(w, r);
  });
  auto resp = testing::ServeInProcess(*h, "GET", "/a.txt");
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/x-custom");
  EXPECT_EQ(resp.body, "hello, world\n");
}

TEST_F(FileServerTest, UnreadableDirectory) {
  auto saved = internal::ReadDirHook;
  internal::ReadDirHook = [](int, std::vector<std::pair<std::string, bool>>*) { return Error("boom"); };
  auto fs = FileServer(root_);
  ::testing::internal::CaptureStderr();
  auto resp = testing::ServeInProcess(*fs, "GET", "/sub/");
  std::string err = ::testing::internal::GetCapturedStderr();
  internal::ReadDirHook = saved;
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "Error reading directory\n");
  EXPECT_FALSE(resp.header.Has("Last-Modified"));
  EXPECT_TRUE(err.starts_with("http: error reading directory: boom")) << err;
  // A failure is not kept: the next request reads the directory again.
  EXPECT_EQ(testing::ServeInProcess(*fs, "GET", "/sub/").status, 200);
}

TEST(Sniff, Signatures) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello\n", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},  // "<P" must be followed by a space or ">"
      {"<p >x", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "video/mp4"},
      {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string("wOFF\0\1", 6), "font/woff"},
      {std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(internal::DetectContentType(data), want) << data;
  // Only the first 512 bytes count.
  EXPECT_EQ(internal::DetectContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

TEST(HTTPDate, FormatAndParse) {
  EXPECT_EQ(internal::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(internal::ParseHTTPDate(s), std::optional<time_t>(784111777)) << s;
  }
  for (const char* s : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 31 Feb 1994 08:49:37 GMT",
                        "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT junk"}) {
    EXPECT_FALSE(internal::ParseHTTPDate(s).has_value()) << s;
  }
}

}  // namespace
}  // namespace platform::http
