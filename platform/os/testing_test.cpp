// Running this test program again as a child: what the child is handed (arguments exactly,
// the environment given and nothing else), the status it ends with, and ending it early.
#include "platform/os/testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace platform::os::testing {
namespace {

// Arguments that a command line must quote or escape to hand them over unchanged.
const std::vector<std::string> kArgs = {
    "plain",
    "two words",
    "",
    "tab\there",
    "say \"hi\"",
    "back\\slash",
    "dir with space\\",
    "\\\"",
    "a\\\\\"b",
    "ends\\\\",
    "{\"json\": [1, 2]}",
};
const std::string kValue = "a value with spaces = and \"quotes\"";

std::vector<std::string> childEnv(const std::string& mode) {
  return {"QUARN_SPAWN_MODE=" + mode, "QUARN_SPAWN_VALUE=" + kValue, "TZ=UTC"};
}

// The child side, run in a process of its own; it answers with its exit status.
TEST(SpawnSelfChild, Run) {
  const char* mode = std::getenv("QUARN_SPAWN_MODE");
  if (mode == nullptr) GTEST_SKIP() << "run by the parent tests only";
  if (std::string(mode) == "exit7") std::exit(7);
  if (std::string(mode) == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  const std::vector<std::string> argv = ::testing::internal::GetArgvs();
  // argv[0] is the program, argv[1] the filter that picked this test.
  const std::vector<std::string> got(argv.size() > 2 ? argv.begin() + 2 : argv.end(), argv.end());
  if (got != kArgs) std::exit(3);
  const char* value = std::getenv("QUARN_SPAWN_VALUE");
  if (value == nullptr || value != kValue) std::exit(4);
  if (std::getenv("PATH") != nullptr) std::exit(5);  // the parent's, which was not given
  std::exit(0);
}

int64_t spawn(const std::string& mode, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"--gtest_filter=SpawnSelfChild.Run"};
  args.insert(args.end(), extra.begin(), extra.end());
  return SpawnSelf(args, childEnv(mode));
}

TEST(SpawnSelf, ChildGetsArgumentsAndEnvironmentExactly) {
  ASSERT_TRUE(CanSpawnSelf());
  ASSERT_NE(std::getenv("PATH"), nullptr) << "the check below needs a variable the child is not given";
  const int64_t child = spawn("check", kArgs);
  ASSERT_GT(child, 0);
  // 3: arguments changed on the way, 4: the given variable, 5: a variable not given.
  EXPECT_EQ(WaitChild(child), 0);
}

TEST(SpawnSelf, ExitStatusAndKill) {
  const int64_t exits = spawn("exit7");
  ASSERT_GT(exits, 0);
  EXPECT_EQ(WaitChild(exits), 7);

  const int64_t sleeps = spawn("sleep");
  ASSERT_GT(sleeps, 0);
  const auto start = std::chrono::steady_clock::now();
  KillChild(sleeps);
  const int status = WaitChild(sleeps);
  EXPECT_GT(status, 0) << "a killed child reports a failure";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50)) << "not ended by the kill";
}

}  // namespace
}  // namespace platform::os::testing
