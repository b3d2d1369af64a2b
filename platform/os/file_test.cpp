/*
 * Runs the file calls against the real file system, in a temporary directory that the fixture
 * clears before and after each test. One test takes a log file through a rotation, and the other
 * checks that non-ASCII names come back byte for byte. The calls return a std::error_code, which
 * is true on failure: ASSERT_FALSE around a call demands success, and EXPECT_TRUE demands an
 * error.
 */
#include "platform/os/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace platform::os {
namespace {

class OsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (std::filesystem::temp_directory_path() /
           ("platform_os_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    // Leftovers of an aborted run would break the test: an old app_1.log would make the first
    // rename fail.
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// A failed open yields a marker text, so that the comparison in the test fails visibly.
std::string readAll(const std::string& path) {
  File f;
  if (OpenRead(path, f)) return "<unreadable>";
  std::string s;
  char b[256];
  size_t got;
  while (!Read(f, b, sizeof b, got) && got > 0) s.append(b, got);
  Close(f);
  return s;
}

// What rotation relies on: the open file moves with its name and keeps taking lines; the
// name taken by another file is never replaced; a recreated name is another file.
TEST_F(OsFileTest, OpenFileCanBeRenamedAndKeepsItsIdentity) {
  ASSERT_FALSE(MakeDirAll(dir + "/a/b"));
  const std::string live = dir + "/a/b/app.log", backup = dir + "/a/b/app_1.log";
  File f;
  ASSERT_FALSE(OpenAppend(live, f));
  size_t w;
  ASSERT_FALSE(Write(f, "one\n", 4, w));
  EXPECT_EQ(w, 4u);
  FileInfo open, named;
  ASSERT_FALSE(StatFile(f, open));
  ASSERT_FALSE(StatPath(live, named));
  EXPECT_EQ(open.id, named.id);
  EXPECT_EQ(open.size, 4);

  ASSERT_FALSE(RenameNoReplace(live, backup));
  EXPECT_FALSE(Exists(live));
  ASSERT_FALSE(Write(f, "two\n", 4, w));
  ASSERT_FALSE(Close(f));
  EXPECT_EQ(readAll(backup), "one\ntwo\n");

  ASSERT_FALSE(OpenAppend(live, f));
  FileInfo fresh;
  ASSERT_FALSE(StatFile(f, fresh));
  // The first file still exists under its backup name, so the system cannot have reused its
  // identity for the new one.
  EXPECT_NE(fresh.id, open.id);
  ASSERT_FALSE(Write(f, "three\n", 6, w));
  // Cuts "three\n" to "thr", which the check after the refused rename expects to find unchanged.
  ASSERT_FALSE(Truncate(f, 3));
  ASSERT_FALSE(Close(f));
  EXPECT_TRUE(RenameNoReplace(live, backup)) << "replaced an existing backup";
  EXPECT_EQ(readAll(backup), "one\ntwo\n");
  EXPECT_EQ(readAll(live), "thr");

  std::vector<std::string> names;
  ASSERT_FALSE(ListDir(dir + "/a/b", names));
  // Directory order is unspecified.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.log", "app_1.log"}));
  ASSERT_FALSE(Remove(backup));
  EXPECT_TRUE(Remove(backup));
  EXPECT_TRUE(ListDir(dir + "/missing", names));
  EXPECT_TRUE(StatPath(dir + "/missing", fresh));
}

// The names are spelled as byte escapes, so the test does not depend on the encoding the compiler
// assumes for the source.
TEST_F(OsFileTest, NamesAreUtf8) {
  ASSERT_FALSE(MakeDirAll(dir + "/journ\xC3\xA9"));
  const std::string path = dir + "/journ\xC3\xA9/\xE6\x97\xA5\xE5\xBF\x97.log";
  File f;
  ASSERT_FALSE(OpenAppend(path, f));
  ASSERT_FALSE(Close(f));
  std::vector<std::string> names;
  ASSERT_FALSE(ListDir(dir + "/journ\xC3\xA9", names));
  EXPECT_EQ(names, std::vector<std::string>{"\xE6\x97\xA5\xE5\xBF\x97.log"});
}

}  // namespace
}  // namespace platform::os
