/*
 * Exercises the option parser and its helpers through their public functions, mostly with tables
 * of exact expected text. Each parse case builds a fresh option set that writes to a string
 * stream, parses one argument list, then compares the returned message, the bytes written and the
 * option values. Separate tables feed ParseInt64, ParseBool and Quote directly, and the
 * process-ending path runs in death tests. The usage layouts are spelled out byte for byte, so a
 * change of wording, spacing or option order in the parser has to be matched here.
 */
#include "platform/flag/flag.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace platform::flag {
namespace {

// The program's own options, the set most of these cases run against.
struct ProgramFlags {
  FlagSet set{"prog"};
  std::ostringstream out;
  int64_t* port = set.Int64("port", 8080, "Listen port");
  bool* nolog = set.Bool("nolog", false, "not print log");
  bool* https = set.Bool("https", false, "use https");
  std::string* root = set.String("root", "./", "root path");

  ProgramFlags() { set.SetOutput(out); }
};

// Name order, not the order of definition: port is defined first but prints third. Booleans show
// no type word, a false default is left out, and a string default is quoted.
const std::string kUsage =
    "Usage of prog:\n"
    "  -https\n"
    "    \tuse https\n"
    "  -nolog\n"
    "    \tnot print log\n"
    "  -port int\n"
    "    \tListen port (default 8080)\n"
    "  -root string\n"
    "    \troot path (default \"./\")\n";

// The value fields default to the same values as ProgramFlags, so a case names just what its
// arguments change; a default altered in one must be altered in the other. Designated initializers
// must follow the order of the fields here.
struct ParseCase {
  std::vector<std::string> args;
  std::string error;   // "" for success
  std::string output;  // exact bytes written
  int64_t port = 8080;
  bool nolog = false;
  bool https = false;
  std::string root = "./";
  std::vector<std::string> rest = {};
};

TEST(FlagSet, ParseTable) {
  const std::string help = ErrHelp().Text();
  // A failed parse writes the message, a line feed and the usage text; a help request writes
  // kUsage alone, so those rows do not use this.
  auto failure = [](const std::string& msg) { return msg + "\n" + kUsage; };
  // An integer option takes the next argument even when it starts with a dash, so "-port", "-5"
  // gives -5. An undefined option is reported with one dash however it was typed (--x=1 gives -x),
  // while a syntax error repeats the argument whole (--=1).
  const std::vector<ParseCase> cases = {
      {.args = {}, .error = "", .output = ""},
      {.args = {"-port", "9090", "-nolog"}, .error = "", .output = "", .port = 9090, .nolog = true},
      {.args = {"--port=9090", "--https"}, .error = "", .output = "", .port = 9090, .https = true},
      {.args = {"-port=0x1F90"}, .error = "", .output = "", .port = 8080},
      {.args = {"-port", "-5"}, .error = "", .output = "", .port = -5},
      {.args = {"-port", "1", "-port=2"}, .error = "", .output = "", .port = 2},
      {.args = {"-nolog=T", "-https=1", "-nolog=False"}, .error = "", .output = "", .https = true},
      {.args = {"-root", "/srv/www"}, .error = "", .output = "", .root = "/srv/www"},
      {.args = {"-root="}, .error = "", .output = "", .root = ""},
      {.args = {"-root", "a=b", "-port"}, .error = "flag needs an argument: -port",
       .output = failure("flag needs an argument: -port"), .root = "a=b"},
      // A boolean takes no separate value: parsing stops at "false".
      {.args = {"-nolog", "false", "-port", "1"}, .error = "", .output = "", .nolog = true,
       .rest = {"false", "-port", "1"}},
      {.args = {"file", "-port", "1"}, .error = "", .output = "", .rest = {"file", "-port", "1"}},
      {.args = {"-", "-port", "1"}, .error = "", .output = "", .rest = {"-", "-port", "1"}},
      {.args = {"-port", "1", "--", "-x"}, .error = "", .output = "", .port = 1, .rest = {"-x"}},
      {.args = {"--", "--"}, .error = "", .output = "", .rest = {"--"}},
      {.args = {"-x"}, .error = "flag provided but not defined: -x",
       .output = failure("flag provided but not defined: -x")},
      {.args = {"--x=1"}, .error = "flag provided but not defined: -x",
       .output = failure("flag provided but not defined: -x")},
      {.args = {"-Port=1"}, .error = "flag provided but not defined: -Port",
       .output = failure("flag provided but not defined: -Port")},
      {.args = {"---x"}, .error = "bad flag syntax: ---x", .output = failure("bad flag syntax: ---x")},
      {.args = {"-=1"}, .error = "bad flag syntax: -=1", .output = failure("bad flag syntax: -=1")},
      {.args = {"--=1"}, .error = "bad flag syntax: --=1", .output = failure("bad flag syntax: --=1")},
      {.args = {"-port"}, .error = "flag needs an argument: -port",
       .output = failure("flag needs an argument: -port")},
      {.args = {"-port", "abc"}, .error = "invalid value \"abc\" for flag -port: parse error",
       .output = failure("invalid value \"abc\" for flag -port: parse error")},
      {.args = {"-port="}, .error = "invalid value \"\" for flag -port: parse error",
       .output = failure("invalid value \"\" for flag -port: parse error")},
      {.args = {"-port=9223372036854775808"},
       .error = "invalid value \"9223372036854775808\" for flag -port: value out of range",
       .output = failure("invalid value \"9223372036854775808\" for flag -port: value out of range")},
      {.args = {"-port", "\t1\"\\"}, .error = "invalid value \"\\t1\\\"\\\\\" for flag -port: parse error",
       .output = failure("invalid value \"\\t1\\\"\\\\\" for flag -port: parse error")},
      {.args = {"-nolog=maybe"}, .error = "invalid boolean value \"maybe\" for -nolog: parse error",
       .output = failure("invalid boolean value \"maybe\" for -nolog: parse error")},
      {.args = {"-https="}, .error = "invalid boolean value \"\" for -https: parse error",
       .output = failure("invalid boolean value \"\" for -https: parse error")},
      {.args = {"-h"}, .error = help, .output = kUsage},
      {.args = {"-help"}, .error = help, .output = kUsage},
      {.args = {"--help"}, .error = help, .output = kUsage},
      {.args = {"--h=1", "-x"}, .error = help, .output = kUsage},
      // Parsing stops at the first failure, so later mistakes are not reported.
      {.args = {"-x", "-y"}, .error = "flag provided but not defined: -x",
       .output = failure("flag provided but not defined: -x")},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // A new set for each row: values and leftover arguments of one case cannot reach the next.
    ProgramFlags f;
    kettrin::Error err = f.set.Parse(c.args);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(f.out.str(), c.output);
    // Checked after failures too: with "-root", "a=b", "-port" the parse fails on -port, yet root
    // must already hold "a=b".
    EXPECT_EQ(*f.port, c.port);
    EXPECT_EQ(*f.nolog, c.nolog);
    EXPECT_EQ(*f.https, c.https);
    EXPECT_EQ(*f.root, c.root);
    if (c.error.empty()) {
      EXPECT_EQ(f.set.Args(), c.rest);
    }
  }
}

// The built-in help names give way to defined options one by one: with h defined, -h sets it,
// while -help, still undefined, asks for help.
TEST(FlagSet, HelpNamesAreOrdinaryOptionsWhenDefined) {
  FlagSet set("p");
  std::ostringstream out;
  set.SetOutput(out);
  bool* h = set.Bool("h", false, "");
  EXPECT_FALSE(set.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(*h);
  // Compared before the second Parse, which writes the usage text to the same stream.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(set.Parse(std::vector<std::string>{"-help"}), ErrHelp());
}

TEST(FlagSet, RedefinitionIsAProgrammingError) {
  FlagSet set("p");
  set.Int64("n", 0, "");
  // A different type does not make the name free: n is already taken by the Int64 option.
  EXPECT_THROW(set.String("n", "", ""), std::logic_error);
}

// The zero values "", false and 0 print no default clause, whereas true, -3 and a non-empty string
// do. A line feed inside a usage text is followed by the same indentation, and an empty usage text
// still yields its indented line.
TEST(FlagSet, UsageLayout) {
  FlagSet set;
  std::ostringstream out;
  set.SetOutput(out);
  set.String("zeta", "", "empty default");
  set.String("alpha", "a \"q\"\n", "quoted default");
  set.Bool("on", true, "default true");
  set.Bool("off", false, "default false");
  set.Int64("neg", -3, "first line\nsecond line");
  set.Int64("zero", 0, "");
  set.Usage();
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -alpha string\n"
            "    \tquoted default (default \"a \\\"q\\\"\\n\")\n"
            "  -neg int\n"
            "    \tfirst line\n"
            "    \tsecond line (default -3)\n"
            "  -off\n"
            "    \tdefault false\n"
            "  -on\n"
            "    \tdefault true (default true)\n"
            "  -zero int\n"
            "    \t\n"
            "  -zeta string\n"
            "    \tempty default\n");
}

TEST(ParseInt64, Table) {
  struct Case {
    std::string text;
    std::string error;
    int64_t value = 0;
  };
  const std::string P = "parse error", R = "value out of range";
  // The value 8080 recurs in each base: 0x1F90 is 4096 + 3840 + 144, and 017620 is 4096 + 3584 +
  // 384 + 16. The range is asymmetric, so the magnitude 9223372036854775808 is accepted with a
  // minus sign and out of range without one.
  const std::vector<Case> cases = {
      {"0", "", 0},
      {"8080", "", 8080},
      {"+8080", "", 8080},
      {"-8080", "", -8080},
      {"0x1F90", "", 8080},
      {"0X1f90", "", 8080},
      {"-0x10", "", -16},
      {"017620", "", 8080},
      {"0o17620", "", 8080},
      {"0O17620", "", 8080},
      {"0b1111110010000", "", 8080},
      {"0B101", "", 5},
      {"00", "", 0},
      {"8_080", "", 8080},
      {"1_2_3", "", 123},
      {"0x_1F_90", "", 8080},
      {"0_17620", "", 8080},
      {"-0b_1", "", -1},
      {"9223372036854775807", "", INT64_MAX},
      {"-9223372036854775808", "", INT64_MIN},
      {"0x7fffffffffffffff", "", INT64_MAX},
      {"-0x8000000000000000", "", INT64_MIN},
      {"9223372036854775808", R},
      {"-9223372036854775809", R},
      {"0x8000000000000000", R},
      {"18446744073709551616", R},
      {"99999999999999999999999999", R},
      {"", P},
      {"+", P},
      {"-", P},
      {"+-1", P},
      {" 1", P},
      {"1 ", P},
      {"abc", P},
      {"12a", P},
      {"0x", P},
      {"0b", P},
      {"0x_", P},
      {"0xg", P},
      {"08", P},
      {"0o8", P},
      {"0b2", P},
      {"1.5", P},
      {"_1", P},
      {"1_", P},
      {"1__2", P},
      {"0x1_", P},
      {"-_1", P},
      // Malformed text stays a parse error even when its digits alone would overflow.
      {"99999999999999999999x", P},
      {"99999999999999999999_", P},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A marker that is the expected value of no row: a failed conversion must leave the output as
    // it was.
    int64_t v = 42;
    kettrin::Error err = ParseInt64(c.text, v);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(v, c.error.empty() ? c.value : 42);
  }
}

TEST(ParseBool, Table) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts at the opposite value, so the test sees that ParseBool really stored a result.
    bool v = false;
    EXPECT_FALSE(ParseBool(t, v)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (std::string t : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_FALSE(ParseBool(t, v)) << t;
    EXPECT_FALSE(v) << t;
  }
  for (std::string t : {"", "yes", "no", "tRUE", "TRue", "2", " true", "on"}) {
    bool v = false;
    EXPECT_EQ(ParseBool(t, v).Text(), "parse error") << t;
  }
}

TEST(Quote, Table) {
  // The control-character row gives its length explicitly because the text starts with a NUL byte,
  // and "\x80" "a" is split because the hex escape would otherwise take in the a. A properly
  // encoded U+FFFD stays as it is, whereas bytes that do not decode come out one by one as \xNN.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc ~", R"("abc ~")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\u00e9 \u4e16\u754c \U0001F600", "\"caf\u00e9 \u4e16\u754c \U0001F600\""},
      {"\u00a0\u0085\u2028\u200b\ufeff", R"("\u00a0\u0085\u2028\u200b\ufeff")"},
      {"\u0378", R"("\u0378")"},            // unassigned
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\ufffd", "\"\ufffd\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                // truncated sequence
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},        // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80" "a", R"("\x80a")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

// Each EXPECT_EXIT runs its statement in a child process, so the exits do not end the test run,
// and defining n on the shared CommandLine() three times does not hit the duplicate check.
TEST(ParseOrExit, ExitStatusesAndStandardError) {
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    CommandLine().Int64("n", 1, "a number");
    ParseOrExit(static_cast<int>(args.size()), argv.data());
    // A status that differs from those of a help request (0) and an error (2), so a normal return
    // can be told from both.
    std::exit(7);  // parsed successfully
  };
  // Used as a regular expression, hence the escaped parentheses.
  const std::string usage = "Usage of /bin/prog:\n  -n int\n    \ta number \\(default 1\\)\n";
  EXPECT_EXIT(run({"/bin/prog", "-h"}), testing::ExitedWithCode(0), "^" + usage + "$");
  EXPECT_EXIT(run({"/bin/prog", "-n"}), testing::ExitedWithCode(2),
              "^flag needs an argument: -n\n" + usage + "$");
  EXPECT_EXIT(run({"/bin/prog", "-n", "3", "rest"}), testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace platform::flag
