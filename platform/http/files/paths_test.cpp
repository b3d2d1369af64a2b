// Which file a request path reaches, on every system: names that Windows would take for
// another file (streams, devices, short names, trailing dots and spaces, "\" and drive
// letters) get 404 there as they do on Linux, where no such file exists; non-ASCII names
// are served and listed; the root may be given in the system's own forms.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/http/handler_testing.hpp"
#include "platform/http/files/files.hpp"
#include "platform/http/http.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("quarn-paths-" + std::to_string(rd()));
    fs::create_directories(base_ / "www" / "sub");
    fs::create_directories(base_ / "www" / "longdirectoryname");
    put("www/a.txt", "A");
    put("www/sub/b.txt", "B");
    put("www/longdirectoryname/x.txt", "X");
    put(u8"www/\u00e9-\u00fc.txt", "U");
    put("secret.txt", "S");  // beside the root, never inside it
  }
  void TearDown() override {
    fs::current_path(fs::temp_directory_path());
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void put(const std::u8string& rel, const std::string& content) {
    std::ofstream(base_ / fs::path(rel), std::ios::binary) << content;
  }
  void put(const std::string& rel, const std::string& content) {
    put(std::u8string(rel.begin(), rel.end()), content);
  }
  std::string root() const { return base_.generic_string() + "/www"; }
  static testing::Response get(const std::string& root, const std::string& target) {
    auto h = FileServer(root);
    return testing::ServeInProcess(*h, "GET", target);
  }

  fs::path base_;
};

TEST_F(PathsTest, NamesReachOnlyTheFileOfThatName) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/a.txt", 200, "A"},
      {"/sub/b.txt", 200, "B"},
      {"/%C3%A9-%C3%BC.txt", 200, "U"},
      {"/a.txt::$DATA", 404, nullptr},
      {"/a.txt:x", 404, nullptr},
      {"/a.txt%3A%3A%24DATA", 404, nullptr},
      {"/a.txt.", 404, nullptr},
      {"/a.txt%20", 404, nullptr},
      {"/a.txt.%20.", 404, nullptr},
      {"/sub./b.txt", 404, nullptr},
      {"/CON", 404, nullptr},
      {"/nul", 404, nullptr},
      {"/COM1", 404, nullptr},
      {"/lpt9.txt", 404, nullptr},
      {"/aux.txt", 404, nullptr},
      {"/sub/NUL.txt", 404, nullptr},
      {"/CONOUT$", 404, nullptr},
      {"/sub%5Cb.txt", 404, nullptr},
      {"/..%5Csecret.txt", 404, nullptr},
      {"/%5C..%5Csecret.txt", 404, nullptr},
      {"/sub%5C..%5C..%5Csecret.txt", 404, nullptr},
      {"/C:/Windows/win.ini", 404, nullptr},
      {"/C:%5CWindows%5Cwin.ini", 404, nullptr},
      {"/c:", 404, nullptr},
      {"/C:secret.txt", 404, nullptr},
      {"/LONGDI~1/x.txt", 404, nullptr},
      {"/PROGRA~1", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto resp = get(root(), c.target);
    EXPECT_EQ(resp.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(resp.body, c.body) << c.target;
    }
  }
}

TEST_F(PathsTest, ShortNameOfADirectoryIsNotServed) {
#ifdef _WIN32
  std::wstring longName = (base_ / "www" / "longdirectoryname").wstring();
  wchar_t shortName[MAX_PATH];
  DWORD n = GetShortPathNameW(longName.c_str(), shortName, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) GTEST_SKIP() << "no short names on this volume";
  std::string leaf = fs::path(std::wstring(shortName, n)).filename().string();
  if (leaf == "longdirectoryname") GTEST_SKIP() << "no short names on this volume";
  EXPECT_EQ(get(root(), "/" + leaf + "/x.txt").status, 404) << leaf;
#else
  GTEST_SKIP() << "Linux file systems have no second, short name for a file";
#endif
  EXPECT_EQ(get(root(), "/longdirectoryname/x.txt").body, "X");
}

TEST_F(PathsTest, NonAsciiNamesAreListed) {
  auto resp = get(root(), "/");
  ASSERT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find("\xC3\xA9-\xC3\xBC.txt</a>"), std::string::npos) << resp.body;
  EXPECT_NE(resp.body.find("href=\"%C3%A9-%C3%BC.txt\""), std::string::npos) << resp.body;
  EXPECT_NE(resp.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << resp.body;
}

TEST_F(PathsTest, RootInTheSystemsOwnForms) {
  std::vector<std::string> roots = {root(), root() + "/"};
  fs::current_path(base_);
  roots.push_back("./www");
  roots.push_back("www");
#ifdef _WIN32
  roots.push_back((base_ / "www").string());  // C:\...\www
  roots.push_back(".\\www");
  roots.push_back(".\\www\\");
#endif
  for (const auto& r : roots) {
    EXPECT_EQ(get(r, "/a.txt").body, "A") << r;
    EXPECT_EQ(get(r, "/sub/b.txt").body, "B") << r;
    EXPECT_EQ(get(r, "/%C3%A9-%C3%BC.txt").body, "U") << r;
    EXPECT_EQ(get(r, "/..%5Csecret.txt").status, 404) << r;
  }
}

TEST_F(PathsTest, RootWithNonAsciiName) {
  fs::path uroot = base_ / fs::path(u8"r\u00f6\u00f6t");
  fs::create_directories(uroot);
  std::ofstream(uroot / "f.txt", std::ios::binary) << "F";
  auto s = uroot.u8string();
  EXPECT_EQ(get(std::string(s.begin(), s.end()), "/f.txt").body, "F");
}

}  // namespace
}  // namespace platform::http
