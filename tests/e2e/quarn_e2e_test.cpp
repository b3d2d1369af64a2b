// The built quarn program, started in a temporary directory and driven with real clients:
// curl for HTTP and HTTPS, openssl for key pairs and protocol negotiation, raw sockets for
// malformed requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The program under test: the one this suite was built with, or the one QUARN_E2E_PROGRAM
// names, started through the program QUARN_E2E_LAUNCHER names when that is set. The Windows
// build runs this same suite against quarn.exe under Wine that way.
const std::string kProgram = envOr("QUARN_E2E_PROGRAM", QUARN_BINARY);
const std::string kLauncher = envOr("QUARN_E2E_LAUNCHER", "");

// The command line that starts the program with args.
std::vector<std::string> quarnArgv(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv;
  if (!kLauncher.empty()) argv.push_back(kLauncher);
  argv.push_back(kProgram);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The program's path as the program itself sees it, in its usage text. Wine hands a Windows
// program the DOS form of its path, on drive Z:, Wine's name for the Linux root.
std::string programName() {
  if (kLauncher.empty()) return kProgram;
  std::string name = "Z:" + kProgram;
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// ---------------------------------------------------------------- helpers

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(_path, ec);
  }
  const fs::path& path() const { return _path; }
  std::string operator/(const std::string& name) const { return (_path / name).string(); }

 private:
  fs::path _path;
};

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A port that nothing listens on right now, for quarn to listen on. Below the system's
// range of ephemeral ports: a port the kernel picked and released at once could be handed
// out again before quarn binds it, to another test's client connection or to a server on
// port 0, and quarn would fail to start. From that lower range no automatic pick takes it;
// tests running at once pick at random and skip one that is taken.
int freePort() {
  // The port bound on loopback (0: the kernel's pick), released at once; 0 when taken.
  auto tryBind = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return bound ? static_cast<int>(ntohs(a.sin_port)) : 0;
  };
  int low = 32768;  // where the system's ephemeral ports begin
  if (int v = 0; std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> v) low = v;
  static std::mt19937 pick(std::random_device{}());
  const int first = std::max(1024, low / 2);
  for (int tries = 0; tries < 100 && first < low; ++tries) {
    if (const int port = tryBind(std::uniform_int_distribution<int>(first, low - 1)(pick))) return port;
  }
  // No room below the ephemeral range.
  return tryBind(0);
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the port accepts connections while the server runs; false if it exits first.
bool waitListening(e2e::Process& p, int port) {
  for (int i = 0; i < 400; ++i) {
    if (const int fd = connectLoopback(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    if (!p.Running()) return false;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The message of a console line laid out with date and time ("2024/01/31 12:00:00 msg"),
// or a marker that makes any comparison fail when the layout is wrong. (Checked by hand:
// lines can be long, and std::regex recurses per character.)
std::string message(const std::optional<std::string>& line) {
  if (!line) return "<no line>";
  static const std::string shape = "dddd/dd/dd dd:dd:dd ";
  bool ok = line->size() >= shape.size();
  for (size_t i = 0; ok && i < shape.size(); ++i) {
    const char c = (*line)[i];
    ok = shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i];
  }
  if (!ok) return "<bad layout> " + *line;
  return line->substr(shape.size());
}

std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(message(l));
  return out;
}

std::string startLine(const std::string& port, bool nolog, bool https, const std::string& root) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "Quarn Start and params:port[" + port + "]nolog[" + b(nolog) + "]https[" + b(https) + "]root[" + root +
         "]";
}

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // curl's complaint when the request failed
};

// One request with curl. The path goes out exactly as given (no dot-segment folding).
Response curl(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--path-as-is", "--max-time", "10"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const auto r = e2e::Run(argv);
  Response resp;
  if (r.status != 0) {
    resp.error = "curl exit " + std::to_string(r.status) + ": " + r.err;
    return resp;
  }
  const auto end = r.out.find("\r\n\r\n");
  const std::string head = r.out.substr(0, end);
  resp.body = end == std::string::npos ? "" : r.out.substr(end + 4);
  size_t pos = head.find("\r\n");
  const std::string statusLine = head.substr(0, pos);
  if (statusLine.size() >= 12) resp.status = std::atoi(statusLine.c_str() + statusLine.find(' ') + 1);
  while (pos != std::string::npos && pos < head.size()) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string field = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = field.find(':');
    if (colon != std::string::npos) {
      std::string name = field.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      resp.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  return resp;
}

// Sends raw bytes on a fresh connection and returns everything the server sends back
// before it closes the connection (or stops answering for a while).
std::string rawExchange(int port, const std::string& request) {
  const int fd = connectLoopback(port);
  if (fd < 0) return "<connect failed>";
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

e2e::EnvChanges noTls() { return {{"QUARN_TLS_CERT", std::nullopt}, {"QUARN_TLS_KEY", std::nullopt}}; }

// ---------------------------------------------------------------- start line and ports

struct StartCase {
  std::string name;
  std::vector<std::string> args;  // "{port}" stands for a free port
  int fixedPort;                  // the port the arguments name, or 0 for the free one
  bool nolog;
  std::string root;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartLine : public testing::TestWithParam<StartCase> {};

// The start line for the options given, then the server answering on the port they name,
// with one request line per request unless logging is off.
TEST_P(StartLine, NamesParamsAndServesOnThePort) {
  const StartCase& c = GetParam();
  const int port = c.fixedPort != 0 ? c.fixedPort : freePort();
  std::vector<std::string> argv = quarnArgv();
  for (auto a : c.args) {
    if (const auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port));
    argv.push_back(a);
  }
  TempDir dir;
  // Unique per run, so that another server on a fixed port cannot pass for ours.
  const std::string probe = "probe " + dir.path().filename().string() + "\n";
  writeFile(dir / "probe.txt", probe);

  e2e::Process quarn(argv, noTls(), dir.path());
  EXPECT_EQ(message(quarn.ReadLine()), startLine(std::to_string(port), c.nolog, false, c.root));

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    if (!quarn.Running()) break;
    // Short: a foreign listener on a fixed port may accept and never answer.
    const Response r = curl(base + "/probe.txt", {"--max-time", "2"});
    served = r.status == 200 && r.body == probe;
    if (!served) std::this_thread::sleep_for(25ms);
  }
  if (!served) {
    const auto rest = quarn.StopAndDrain();
    for (const auto& line : rest) {
      if (c.fixedPort != 0 && line.find("Quarn Start failed:") != std::string::npos) {
        GTEST_SKIP() << "port " << port << " is taken on this machine; the start line was checked. " << line;
      }
    }
    FAIL() << "quarn never served its directory on port " << port;
  }
  EXPECT_EQ(curl(base + "/probe.txt?again=1").body, probe);

  std::vector<std::string> expected;
  if (!c.nolog) expected = {"/probe.txt", "/probe.txt?again=1"};
  EXPECT_EQ(messages(quarn.StopAndDrain()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Options, StartLine,
    testing::Values(StartCase{"Defaults", {}, 8080, false, "./"},
                    StartCase{"Port9090NoLog", {"-port", "9090", "-nolog"}, 9090, true, "./"},
                    StartCase{"HexPort", {"-port=0x1F90"}, 8080, false, "./"},
                    StartCase{"FreePortDoubleDashes", {"--port", "{port}", "--root=."}, 0, false, "."},
                    // A boolean takes no separate value: "false" ends the options, and
                    // the later -port is never read.
                    StartCase{"BareBooleanEndsOptions", {"-port", "{port}", "-nolog", "false", "-port", "1"}, 0, true,
                              "./"}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------- serving over HTTP

class Serving : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(_dir / "secret.txt", "TOPSECRET\n");
    writeFile(_dir / "www/a b.txt", "spaced\n");
    writeFile(_dir / "www/hello.txt", "0123456789");
    writeFile(_dir / "www/sub/inner.txt", "inner\n");
    writeFile(_dir / "www/docs/index.html", "<p>docs</p>\n");
    _port = freePort();
    _base = "http://127.0.0.1:" + std::to_string(_port);
    _quarn.emplace(quarnArgv({"-port", std::to_string(_port), "-root", "www"}), noTls(),
                   _dir.path());
    ASSERT_EQ(message(_quarn->ReadLine()), startLine(std::to_string(_port), false, false, "www"));
    ASSERT_TRUE(waitListening(*_quarn, _port)) << _quarn->Stderr();
  }

  // Ends the server and checks that it was still running, wrote nothing to standard error
  // and that every remaining line is a well-formed request line.
  std::vector<std::string> stop() {
    EXPECT_TRUE(_quarn->Running()) << "quarn exited while serving";
    auto rest = messages(_quarn->StopAndDrain());
    EXPECT_EQ(_quarn->Stderr(), "");
    return rest;
  }

  TempDir _dir;
  int _port = 0;
  std::string _base;
  std::optional<e2e::Process> _quarn;
};

struct RequestCase {
  std::string target;
  std::vector<std::string> curlArgs;
  int status;
  std::string header;       // a header that must be there, with the value below
  std::string headerValue;
  std::string body;         // the whole body, unless bodyPart is set
  std::string bodyPart;
  bool logged;              // whether the request reaches the route (and its log line)
};

TEST_F(Serving, AnswersAndLogsEachRequestWithItsRawTarget) {
  const RequestCase cases[] = {
      {"/a%20b.txt", {}, 200, "content-length", "7", "spaced\n", "", true},
      {"/hello.txt?x=1&y=%41", {}, 200, "accept-ranges", "bytes", "0123456789", "", true},
      {"/", {}, 200, "content-type", "text/html; charset=utf-8", "", "<a href=\"a%20b.txt\">a b.txt</a>", true},
      {"/sub/", {}, 200, "", "", "<pre>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n", "", true},
      {"/missing.txt", {}, 404, "x-content-type-options", "nosniff", "404 page not found\n", "", true},
      {"/sub", {}, 301, "location", "sub/", "", "", true},
      {"/sub?q=1", {}, 301, "location", "sub/?q=1", "", "", true},
      {"/hello.txt/", {}, 301, "location", "../hello.txt", "", "", true},
      {"/docs/index.html", {}, 301, "location", "./", "", "", true},
      {"/docs/", {}, 200, "", "", "<p>docs</p>\n", "", true},
      // Not clean: the route table redirects before the route (and its hook) sees it.
      {"/sub/../hello.txt", {}, 301, "location", "/hello.txt", "", "Moved Permanently", false},
      {"//hello.txt", {}, 301, "location", "/hello.txt", "", "Moved Permanently", false},
      {"/hello.txt", {"-H", "Range: bytes=2-5"}, 206, "content-range", "bytes 2-5/10", "2345", "", true},
      {"/hello.txt", {"-H", "Range: bytes=-3"}, 206, "content-range", "bytes 7-9/10", "789", "", true},
      {"/hello.txt", {"-H", "Range: bytes=20-30"}, 416, "content-range", "bytes */10", "", "invalid range", true},
      {"/hello.txt", {"-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 304, "", "", "", "", true},
      {"/hello.txt", {"-I"}, 200, "content-length", "10", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.curlArgs.empty() ? "" : c.curlArgs.back()));
    Response r = curl(_base + c.target, c.curlArgs);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    if (!c.header.empty()) {
      EXPECT_EQ(r.headers[c.header], c.headerValue);
    }
    if (!c.bodyPart.empty()) {
      EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    // The line is written before the answer, so it is in the pipe by now; a request that
    // must not be logged shows up as a line out of order at the next logged one.
    if (c.logged) {
      EXPECT_EQ(message(_quarn->ReadLine()), c.target);
    }
  }
  EXPECT_EQ(stop(), std::vector<std::string>{});
}

TEST_F(Serving, ConcurrentRequestsEachGetOneWholeLine) {
  // Many clients at once, on a handful of connections each: every request's line must be
  // there, whole, exactly once.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--parallel", "--parallel-max", "16"};
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const std::string target = "/hello.txt?n=" + std::to_string(i);
    expected.push_back(target);
    argv.insert(argv.end(), {"-o", "/dev/null", "-w", "%{http_code}\\n", _base + target});
  }
  const auto r = e2e::Run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 200);
  EXPECT_EQ(r.out.find_first_not_of("200\n"), std::string::npos) << r.out;

  auto got = stop();
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST_F(Serving, NeverLeavesTheRoot) {
  const char* targets[] = {
      "/../secret.txt",     "/%2e%2e/secret.txt",       "/..%2fsecret.txt",     "/%2e%2e%2fsecret.txt",
      "/sub/..%2f..%2fsecret.txt", "/sub/%2e%2e/%2e%2e/secret.txt", "/..%5csecret.txt", "/hello.txt%00.txt",
      "/%2fetc%2fpasswd",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    const Response r = curl(_base + t);
    ASSERT_EQ(r.error, "");
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
  // Whatever reached the route was logged with its raw target, and nothing else was.
  for (const auto& m : stop()) {
    EXPECT_NE(std::find(std::begin(targets), std::end(targets), m), std::end(targets)) << m;
  }
}

TEST_F(Serving, MalformedRequestsAreRefusedAndServingGoesOn) {
  const std::string field(70000, 'a');  // longer than a 16-bit header offset can hold
  std::string overLimit = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 20; ++i) overLimit += "X-" + std::to_string(i) + ": " + field + "\r\n";
  overLimit += "\r\n";
  const struct {
    const char* what;
    std::string request;
    std::string status;  // the start of the reply
    bool mayReset;       // the server may close before the client has sent everything
  } cases[] = {
      {"long header value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + field + "\r\n\r\n", "HTTP/1.1 200", false},
      {"long header name", "GET / HTTP/1.1\r\nHost: x\r\n" + field + ": 1\r\n\r\n", "HTTP/1.1 200", false},
      {"header block over the limit", overLimit, "HTTP/1.1 431", true},
      {"control byte in the target", "GET /a\x1b[2Jb HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", false},
      {"not HTTP at all", std::string("\x00\x01\x02\xff\r\n\r\n", 8), "HTTP/1.1 400", false},
      {"asterisk target", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", false},
      {"asterisk target of OPTIONS, about the server", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", false},
      {"version of another major", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505", false},
      {"version of no form", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", "HTTP/1.1 400", false},
      {"malformed host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400", false},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = rawExchange(_port, c.request);
    if (!(c.mayReset && reply.empty())) {
      EXPECT_EQ(reply.substr(0, c.status.size()), c.status) << reply.substr(0, 200);
    }
    ASSERT_TRUE(_quarn->Running());
  }
  // A client that stops halfway through its request holds no one else up.
  const int stalled = connectLoopback(_port);
  ASSERT_GE(stalled, 0);
  const std::string partial = "GET /hello.txt HTTP/1.1\r\nHost:";
  ASSERT_EQ(::send(stalled, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  const Response ok = curl(_base + "/hello.txt?after=1");
  EXPECT_EQ(ok.status, 200);
  ::close(stalled);
  // Only the two well-formed requests with long fields reached the route.
  EXPECT_EQ(stop(), (std::vector<std::string>{"/", "/", "/hello.txt?after=1"}));
}

TEST(QuarnRoot, MissingRootStillServesAnswersAndLogs) {
  TempDir dir;
  const int port = freePort();
  e2e::Process quarn(quarnArgv({"-port", std::to_string(port), "-root", "nowhere"}), noTls(), dir.path());
  EXPECT_EQ(message(quarn.ReadLine()), startLine(std::to_string(port), false, false, "nowhere"));
  ASSERT_TRUE(waitListening(quarn, port));
  const Response r = curl("http://127.0.0.1:" + std::to_string(port) + "/a.txt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(messages(quarn.StopAndDrain()), std::vector<std::string>{"/a.txt"});
}

// ---------------------------------------------------------------- HTTPS

class WithKeys : public testing::Test {
 protected:
  // One key pair for the suite (RSA key generation is the slow part), made with the same
  // openssl command the README gives, plus a second key that belongs to no certificate.
  static void SetUpTestSuite() {
    _keys = new TempDir;
    const auto pair = e2e::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "3650",
                                "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-subj", "/CN=localhost"},
                               {}, _keys->path().string(), 120s);
    ASSERT_EQ(pair.status, 0) << pair.err;
    const auto other = e2e::Run({"openssl", "genrsa", "-out", "other.pem", "2048"}, {}, _keys->path().string(), 120s);
    ASSERT_EQ(other.status, 0) << other.err;
  }
  static void TearDownTestSuite() {
    delete _keys;
    _keys = nullptr;
  }

  static std::string key(const std::string& name) { return *_keys / name; }

  static TempDir* _keys;
};
TempDir* WithKeys::_keys = nullptr;

TEST_F(WithKeys, ServesHttp11WithThePairFromTheEnvironment) {
  TempDir dir;
  writeFile(dir / "hello.txt", "secure hello\n");
  const int port = freePort();
  const std::string p = std::to_string(port);
  e2e::Process quarn(quarnArgv({"-https", "-port", p}), {{"QUARN_TLS_CERT", key("cert.pem")}, {"QUARN_TLS_KEY", key("key.pem")}},
                     dir.path());
  EXPECT_EQ(message(quarn.ReadLine()), startLine(p, false, true, "./"));
  ASSERT_TRUE(waitListening(quarn, port)) << quarn.Stderr();

  // curl offers h2 and http/1.1; the server must pick http/1.1.
  const Response r = curl("https://127.0.0.1:" + p + "/hello.txt?tls=1", {"-k", "--http2"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secure hello\n");
  EXPECT_EQ(message(quarn.ReadLine()), "/hello.txt?tls=1");

  const auto s = e2e::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + p, "-alpn", "h2,http/1.1"});
  EXPECT_NE(s.out.find("ALPN protocol: http/1.1"), std::string::npos) << s.out << s.err;
  EXPECT_NE(s.out.find("subject=CN = localhost"), std::string::npos) << s.out;

  // Plain HTTP on the TLS port is not served as a file.
  const Response plain = curl("http://127.0.0.1:" + p + "/hello.txt");
  EXPECT_NE(plain.body, "secure hello\n");

  EXPECT_TRUE(quarn.Running());
  EXPECT_EQ(messages(quarn.StopAndDrain()), std::vector<std::string>{});
}

// Without a usable pair quarn writes its start line, then the failure line naming what was
// wrong (never the key's contents), and exits with status 0 without listening.
TEST_F(WithKeys, UnusablePairIsReportedAndExitsZero) {
  TempDir dir;
  writeFile(dir / "junk.pem", "SECRET-KEY-BYTES\n");
  fs::create_directory(dir / "adir");
  const std::string otherKey = readFile(key("other.pem"));
  const std::string keyLine = otherKey.substr(otherKey.find('\n') + 1, 64);
  const std::string missing = dir / "missing.pem";
  const struct {
    std::string what;
    e2e::EnvChanges env;
    std::string failure;
  } cases[] = {
      {"no setting", noTls(), "tls: QUARN_TLS_CERT is not set"},
      {"empty certificate variable", {{"QUARN_TLS_CERT", ""}, {"QUARN_TLS_KEY", key("key.pem")}},
       "tls: QUARN_TLS_CERT is not set"},
      {"no key variable", {{"QUARN_TLS_CERT", key("cert.pem")}, {"QUARN_TLS_KEY", std::nullopt}},
       "tls: QUARN_TLS_KEY is not set"},
      {"missing certificate file", {{"QUARN_TLS_CERT", missing}, {"QUARN_TLS_KEY", key("key.pem")}},
       "open " + missing + ": no such file or directory"},
      {"key path is a directory", {{"QUARN_TLS_CERT", key("cert.pem")}, {"QUARN_TLS_KEY", dir / "adir"}},
       "read " + (dir / "adir") + ": is a directory"},
      {"key file is not PEM", {{"QUARN_TLS_CERT", key("cert.pem")}, {"QUARN_TLS_KEY", dir / "junk.pem"}},
       "tls: failed to find any PEM data in key input"},
      {"key of another pair", {{"QUARN_TLS_CERT", key("cert.pem")}, {"QUARN_TLS_KEY", key("other.pem")}},
       "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int port = freePort();
    e2e::Process quarn(quarnArgv({"-port", std::to_string(port), "-https"}), c.env, dir.path());
    EXPECT_EQ(quarn.Wait(), 0);
    const auto lines = quarn.StopAndDrain();
    EXPECT_EQ(messages(lines), (std::vector<std::string>{startLine(std::to_string(port), false, true, "./"),
                                                         "Quarn Start failed:" + c.failure}));
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("SECRET-KEY-BYTES"), std::string::npos);
      EXPECT_EQ(l.find(keyLine), std::string::npos);
    }
    EXPECT_EQ(quarn.Stderr(), "");
    EXPECT_LT(connectLoopback(port), 0) << "something listens on port " << port;
  }
}

// ---------------------------------------------------------------- failures

TEST_F(WithKeys, ListenFailureIsReportedAndExitsZero) {
  // Hold a port on loopback; quarn's listen on all interfaces then collides with it.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string held = std::to_string(ntohs(a.sin_port));
  const std::string inUse = "listen tcp :" + held + ": bind: address already in use";

  const struct {
    std::string port;
    bool https;
    std::string error;
  } cases[] = {
      {held, false, inUse},
      // Over TLS the framework logs nothing of its own: only the program's line.
      {held, true, inUse},
      {"70000", false, "listen tcp: address 70000: invalid port"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + (c.https ? " https" : " http"));
    std::vector<std::string> argv = quarnArgv({"-port", c.port});
    if (c.https) argv.push_back("-https");
    e2e::Process quarn(argv, {{"QUARN_TLS_CERT", key("cert.pem")}, {"QUARN_TLS_KEY", key("key.pem")}}, dir.path());
    EXPECT_EQ(quarn.Wait(), 0);
    const auto lines = quarn.StopAndDrain();
    ASSERT_EQ(lines.size(), c.https ? 2u : 3u);
    EXPECT_EQ(message(lines.front()), startLine(c.port, false, c.https, "./"));
    EXPECT_EQ(message(lines.back()), "Quarn Start failed:" + c.error);
    if (!c.https) {
      // The framework's line carries microseconds in its time.
      const auto at = lines[1].find(' ', 11);
      EXPECT_EQ(at, 26u) << lines[1];
      EXPECT_EQ(message(lines[1].substr(0, 19) + lines[1].substr(at)), "mirel start error:" + c.error);
    }
  }
  ::close(holder);
}

TEST(QuarnOptions, BadOptionsPrintMessageAndUsage) {
  const std::string usage = "Usage of " + programName() +
                            ":\n"
                            "  -https\n    \tuse https\n"
                            "  -nolog\n    \tnot print log\n"
                            "  -port int\n    \tListen port (default 8080)\n"
                            "  -root string\n    \troot path (default \"./\")\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;  // before the usage text; empty for help
  } cases[] = {
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, 2, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"-nolog=maybe"}, 2, "invalid boolean value \"maybe\" for -nolog: parse error"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-h"}, 0, ""},
      {{"--help", "-port", "abc"}, 0, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv = quarnArgv();
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = e2e::Run(argv, noTls(), dir.path().string());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, (c.message.empty() ? "" : c.message + "\n") + usage);
  }
}

}  // namespace
