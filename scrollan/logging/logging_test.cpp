#include "scrollan/logging/logging.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scrollan/logging/internal.hpp"
#include "scrollan/logging/testing_stdout.hpp"

namespace scrollan::logging {

// Call sites that pretend to live at line 29 of /home/app/src/routes.inc (defined at the
// end of this file under a #line directive).
void infoHelloFromRoutes();
void errorHelloFromRoutes(Logging* l);

namespace {

using testutil::StdoutCapture;
using testutil::StdoutPipe;

// Reads as zero, so the time the library sees is timeOffset alone: 0 + kWorkedTime is the moment
// the expected lines show.
Time epochClock() { return Time{}; }

// 2024-06-15 09:05:07.012345678 in the local zone, which the fixture sets to UTC.
constexpr int64_t kWorkedTime = 1718442307LL * 1000000000LL + 12345678LL;

// Tests here may change the default logger's format, level and template freely, because these are
// put back afterwards. Anything else changed on that logger would leak into later tests.
class LoggingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::setTimeZone("UTC");
  }
  void SetUp() override {
    _setClock(&epochClock);
    timeOffset = kWorkedTime;
    Logging* d = defaultLogger();
    savedFormat_ = d->_format;
    savedLevel_ = d->_level;
    savedFormatter_ = d->_formatter;
  }
  // GoogleTest runs this after a failed ASSERT as well, so one failing test does not pass its
  // format or its frozen clock on to the next. The null clock selects the real one again.
  void TearDown() override {
    Logging* d = defaultLogger();
    d->SetFormat(savedFormat_);
    d->SetLevel(savedLevel_);
    d->_formatter = savedFormatter_;
    timeOffset = 0;
    _setClock(nullptr);
  }

  // The line that Info("hello") from line 29 of routes.inc writes.
  static std::string infoHello(_FORMAT format, std::string_view formatter = kDefaultFormatter) {
    Logging* d = defaultLogger();
    d->SetFormat(format);
    d->_formatter = std::string(formatter);
    StdoutCapture cap;
    infoHelloFromRoutes();
    return cap.Take();
  }

  // FmtRaw as the whole format value drops header and template, leaving the joined operands and a
  // newline. Operands are taken by reference, so a literal arrives as a char array and not as a
  // pointer; the null pointer case therefore needs a variable of type const char*.
  template <class... A>
  static std::string rawLine(const A&... operands) {
    SetFormat(FmtRaw);
    StdoutCapture cap;
    Info(operands...);
    return cap.Take();
  }

 private:
  _FORMAT savedFormat_ = 0;
  _LEVEL savedLevel_ = 0;
  std::string savedFormatter_;
};

TEST_F(LoggingTest, WorkedLines) {
  // Keys are sums of format bits: 51 is 1 + 2 + 16 + 32, date, time, short file and level. With
  // both file bits set (24 = 8 + 16) the short form wins. Microseconds are cut, not rounded:
  // .012345678 prints as .012345. A date without a time keeps its trailing space, and the
  // separator after the header adds a second one.
  const std::map<_FORMAT, std::string> cases = {
      {3, "2024/06/15 09:05:07 hello\n"},
      {7, "2024/06/15 09:05:07.012345 hello\n"},
      {51, "[INFO]2024/06/15 09:05:07 routes.inc:29 hello\n"},
      {64, "hello\n"},
      {0, "hello\n"},
      {1, "2024/06/15  hello\n"},
      {32, "[INFO]hello\n"},
      {8, "/home/app/src/routes.inc:29 hello\n"},
      {63, "[INFO]2024/06/15 09:05:07.012345 routes.inc:29 hello\n"},
      // Bit 64 next to other bits is ignored; bits above 64 do nothing.
      {65, "2024/06/15  hello\n"},
      {128 | 2, "09:05:07 hello\n"},
      {4, "09:05:07.012345 hello\n"},
      {16, "routes.inc:29 hello\n"},
      {24, "routes.inc:29 hello\n"},
  };
  for (const auto& [format, want] : cases) {
    EXPECT_EQ(infoHello(format), want) << "format " << format;
  }
}

TEST_F(LoggingTest, Templates) {
  struct Case {
    _FORMAT format;
    std::string_view formatter;
    std::string_view want;
  };
  // The default template is a special case: its colon before the message comes out as a space.
  // Without the final newline the text no longer matches it and is interpreted literally, giving
  // routes.inc:29:hello. An empty template behaves like the default. Placeholders whose format bit
  // is off, and unknown names, expand to nothing.
  const Case cases[] = {
      {51, "{time} {level} {file} - {message}{other}\n", "2024/06/15 09:05:07 [INFO] routes.inc:29 - hello\n"},
      {33, "[{time}]{level}:{message}", "[2024/06/15 ][INFO]:hello"},
      {51, "{level}{time} {file}:{message}\n", "[INFO]2024/06/15 09:05:07 routes.inc:29 hello\n"},
      {51, "{level}{time} {file}:{message}", "[INFO]2024/06/15 09:05:07 routes.inc:29:hello"},
      {51, "", "[INFO]2024/06/15 09:05:07 routes.inc:29 hello\n"},
      // Unfinished placeholders vanish; a lone "}" is text; "{{level}" is one odd name.
      {51, "<{message}> {level", "<hello> "},
      {51, "a}b{message}", "a}bhello"},
      {51, "{{level}}", "}"},
      {51, "{Level}{ message }{}|", "|"},
      {51, "{message}{message}", "hellohello"},
      {51, "é→{message}ü", "é→helloü"},
      // Bytes that are not UTF-8 pass through as they are.
      {51, "\xff{message}\xc3", "\xffhello\xc3"},
      {1, "({time})", "(2024/06/15 )"},
      {2, "({time})", "(09:05:07)"},
      {32, "({time})", "()"},
      {8, "{file}", "/home/app/src/routes.inc:29"},
      {51, "{level}{time}", "[INFO]2024/06/15 09:05:07"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(infoHello(c.format, c.formatter), c.want) << "template " << c.formatter;
  }
}

TEST_F(LoggingTest, OperandRendering) {
  kettrin::Error none;
  kettrin::Error boom("boom");
  const char* absent = nullptr;
  std::string s = "str";
  std::string_view sv = "view";
  enum Color { kRed = 3 };
  EXPECT_EQ(rawLine("a", 1, 2), "a1 2\n");
  EXPECT_EQ(rawLine("port[", 8080, "]"), "port[8080]\n");
  EXPECT_EQ(rawLine(1, 2, true, false), "1 2 true false\n");
  EXPECT_EQ(rawLine("mirel start error:", boom), "mirel start error:boom\n");
  // An error's text does not count as a text operand, so it gets spaces around it here. An empty
  // Error and nullptr both become <nil>.
  EXPECT_EQ(rawLine(7, boom, none, nullptr), "7 boom <nil> <nil>\n");
  // A char counts as text and joins its neighbours directly, while <nil> and 5 are both non-text
  // and get a space.
  EXPECT_EQ(rawLine(s, sv, 'c', absent, 5), "strviewc<nil> 5\n");
  // The int8_t must print as the number -3 and not as a character, and the enum prints its
  // underlying value.
  EXPECT_EQ(rawLine(INT64_MIN, UINT64_MAX, static_cast<int8_t>(-3), kRed), "-9223372036854775808 18446744073709551615 -3 3\n");
  EXPECT_EQ(rawLine(std::runtime_error("bad"), 1.5), "bad 1.5\n");
  EXPECT_EQ(rawLine(""), "\n");
  EXPECT_EQ(rawLine(std::string("a\nb")), "a\nb\n");
}

TEST_F(LoggingTest, NoOperands) {
  SetFormat(FmtLevel);
  StdoutCapture cap;
  Info();
  Error();
  EXPECT_EQ(cap.Take(), "[INFO]\n[ERROR]\n");
}

TEST_F(LoggingTest, MessageEndingInNewlineGetsAnother) {
  SetFormat(FmtTime);
  StdoutCapture cap;
  Info("done\n");
  EXPECT_EQ(cap.Take(), "09:05:07 done\n\n");
}

// A message passes when its level is at least the logger's: at 4, levels 4, 5 and 9 come out.
// Levels outside 0 to 5 are filtered the same way but carry no tag. The test calls println
// directly to reach levels that have no entry point.
TEST_F(LoggingTest, LevelFilterAndTags) {
  auto l = NewLogger();
  l->SetFormat(FmtLevel);
  const std::source_location here = std::source_location::current();
  const Arg msg[] = {makeArg("m")};
  struct Case {
    _LEVEL loggerLevel;
    std::string want;  // after messages at levels -1, 0, 1, 2, 3, 4, 5, 9
  };
  const Case cases[] = {
      {0, "ALLm\n[DEBUG]m\n[INFO]m\n[WARN]m\n[ERROR]m\n[FATAL]m\nm\n"},
      {4, "[ERROR]m\n[FATAL]m\nm\n"},
      {6, "m\n"},
      {-1, "m\nALLm\n[DEBUG]m\n[INFO]m\n[WARN]m\n[ERROR]m\n[FATAL]m\nm\n"},
  };
  for (const Case& c : cases) {
    l->SetLevel(c.loggerLevel);
    StdoutCapture cap;
    for (_LEVEL level : {-1, 0, 1, 2, 3, 4, 5, 9}) l->println(level, here, msg);
    // _LEVEL is int8_t, which a stream would print as a character; int{} shows the number.
    EXPECT_EQ(cap.Take(), c.want) << "logger level " << int{c.loggerLevel};
  }

  // A level without a tag leaves the rest of the header as it is.
  l->SetLevel(LevelAll);
  l->SetFormat(51);
  StdoutCapture cap;
  l->println(9, std::source_location{}, msg);
  EXPECT_EQ(cap.Take(), "2024/06/15 09:05:07 :0 m\n");
}

TEST_F(LoggingTest, ConsoleSwitchAndPackageEntryPoints) {
  auto l = NewLogger();
  l->_isConsole = false;
  StdoutCapture cap;
  EXPECT_EQ(l->Error("x"), l.get());
  // fprintln is how the library reports its own failures: no filter of any kind.
  const Arg msg[] = {makeArg("report")};
  fprintln(FmtLevel, LevelError, std::source_location::current(), "", msg);
  SetFormat(0);
  defaultLogger()->SetLevel(LevelError);
  EXPECT_EQ(Debug("d"), defaultLogger());
  EXPECT_EQ(Info("i"), defaultLogger());
  EXPECT_EQ(Error("e"), defaultLogger());
  // "x" is missing because that logger's console is off, "d" and "i" because they fall below
  // LevelError. The calls still return their logger, so chaining works for suppressed lines too.
  EXPECT_EQ(cap.Take(), "[ERROR]report\ne\n");
}

TEST_F(LoggingTest, MemberErrorRecordsItsCaller) {
  auto l = NewLogger();
  l->SetFormat(FmtLevel | FmtShortFile);
  StdoutCapture cap;
  errorHelloFromRoutes(l.get());
  EXPECT_EQ(cap.Take(), "[ERROR]routes.inc:29 hello\n");

  StdoutCapture cap2;
  // The + 1 names the line of the Error call, which must stay directly below this one.
  const uint32_t line = std::source_location::current().line() + 1;
  l->Error("here");
  EXPECT_EQ(cap2.Take(), "[ERROR]logging_test.cpp:" + std::to_string(line) + " here\n");
}

// Every level on the default logger and on one of NewLogger's, with and without operands:
// each writes its tag at the caller's line and returns the logger it wrote through.
TEST_F(LoggingTest, EveryEntryPointOnEveryLogger) {
  auto own = NewLogger();
  Logging* l = own.get();
  Logging* d = defaultLogger();
  using Line = uint32_t;
  struct Case {
    std::string_view tag;
    Line line;
    Logging* (*call)(Logging*);
    bool onDefault;
    std::string_view message;
  };
  // One case a line, so that the line of the case is the line of the call.
  const Case cases[] = {
      {"[DEBUG]", std::source_location::current().line(), [](Logging*) { return Debug("m", 1); }, true, "m1"},
      {"[INFO]", std::source_location::current().line(), [](Logging*) { return Info("m", 1); }, true, "m1"},
      {"[WARN]", std::source_location::current().line(), [](Logging*) { return Warn("m", 1); }, true, "m1"},
      {"[ERROR]", std::source_location::current().line(), [](Logging*) { return Error("m", 1); }, true, "m1"},
      {"[FATAL]", std::source_location::current().line(), [](Logging*) { return Fatal("m", 1); }, true, "m1"},
      {"[WARN]", std::source_location::current().line(), [](Logging*) { return Warn(); }, true, ""},
      {"[FATAL]", std::source_location::current().line(), [](Logging*) { return Fatal(); }, true, ""},
      {"[DEBUG]", std::source_location::current().line(), [](Logging* x) { return x->Debug("m", 1); }, false, "m1"},
      {"[INFO]", std::source_location::current().line(), [](Logging* x) { return x->Info("m", 1); }, false, "m1"},
      {"[WARN]", std::source_location::current().line(), [](Logging* x) { return x->Warn("m", 1); }, false, "m1"},
      {"[ERROR]", std::source_location::current().line(), [](Logging* x) { return x->Error("m", 1); }, false, "m1"},
      {"[FATAL]", std::source_location::current().line(), [](Logging* x) { return x->Fatal("m", 1); }, false, "m1"},
      {"[DEBUG]", std::source_location::current().line(), [](Logging* x) { return x->Debug(); }, false, ""},
      {"[INFO]", std::source_location::current().line(), [](Logging* x) { return x->Info(); }, false, ""},
      {"[WARN]", std::source_location::current().line(), [](Logging* x) { return x->Warn(); }, false, ""},
      {"[FATAL]", std::source_location::current().line(), [](Logging* x) { return x->Fatal(); }, false, ""},
  };
  SetFormat(FmtLevel | FmtShortFile);
  l->SetFormat(FmtLevel | FmtShortFile);
  for (const Case& c : cases) {
    StdoutCapture cap;
    EXPECT_EQ(c.call(l), c.onDefault ? d : l) << c.tag << " at line " << c.line;
    EXPECT_EQ(cap.Take(), std::string(c.tag) + "logging_test.cpp:" + std::to_string(c.line) + " " +
                              std::string(c.message) + "\n");
  }

  // The level filter sees the new entry points' levels: a logger at Warn drops Info and
  // keeps Warn and Fatal. Fatal has returned, so the test is still running.
  l->SetFormat(FmtLevel);
  l->SetLevel(LevelWarn);
  StdoutCapture cap;
  l->Debug("d");
  l->Info("i");
  l->Warn("w");
  l->Error("e");
  l->Fatal("f");
  EXPECT_EQ(cap.Take(), "[WARN]w\n[ERROR]e\n[FATAL]f\n");
}

TEST_F(LoggingTest, CallerCacheHoldsResolvedSites) {
  EXPECT_EQ(callerCache().Limit(), 8192);
  auto l = NewLogger();
  l->SetFormat(FmtLongFile);
  const std::source_location site = std::source_location::current();
  const Arg msg[] = {makeArg("x")};
  StdoutCapture cap;
  l->println(LevelInfo, site, msg);
  l->println(LevelInfo, site, msg);
  std::string want = std::string(site.file_name()) + ":" + std::to_string(site.line()) + " x\n";
  EXPECT_EQ(cap.Take(), want + want);
  // The key is file name, line and column together, so two calls on one line are separate entries.
  auto [loc, found] = callerCache().Get(CallSite{site.file_name(), site.line(), site.column()});
  ASSERT_TRUE(found);
  EXPECT_EQ(loc.line, site.line());
}

// A slash at index 0 does not count as a separator: "/routes.inc" stays whole, while the second
// slash of "//x" does and leaves "x". Backslashes are ordinary characters.
TEST(LoggingBaseName, LastSlashAfterTheFirstCharacter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/home/app/src/routes.inc", "routes.inc"},
      {"routes.inc", "routes.inc"},
      {"/routes.inc", "/routes.inc"},
      {"src/routes.inc", "routes.inc"},
      {"a\\b\\c.inc", "a\\b\\c.inc"},
      {"dir/", ""},
      {"//x", "x"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& [path, base] : cases) {
    EXPECT_EQ(path.substr(baseNameOffset(path)), base) << path;
  }
}

TEST(LoggingItoa, PadsAndNeverCuts) {
  struct Case {
    int64_t value;
    int width;
    std::string_view want;
  };
  // Width is a minimum for the digits alone, so -5 at width 3 gives -005. Padding stops at 20
  // digits even when 40 are asked for. INT64_MIN is included because its magnitude does not fit in
  // an int64_t.
  const Case cases[] = {
      {987, 4, "0987"},
      {12345, 4, "12345"},
      {5, 2, "05"},
      {29, 0, "29"},
      {0, 0, "0"},
      {0, 1, "0"},
      {12, 6, "000012"},
      {INT64_MAX, 0, "9223372036854775807"},
      {1, 40, "00000000000000000001"},
      {-5, 3, "-005"},
      {INT64_MIN, 0, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    kettrin::Buffer b;
    itoa(b, c.value, c.width);
    EXPECT_EQ(b.View(), c.want) << c.value << " width " << c.width;
  }
}

TEST(LoggingClock, LocalTimeFollowsTheZoneAcrossDaylightSaving) {
  testutil::setTimeZone("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    int64_t unix;
    int hour;
    int second;
  };
  // Both sides of the spring change (2024-03-10 07:00 UTC) and one winter noon.
  const Case cases[] = {{1710053999, 1, 59}, {1710054000, 3, 0}, {1705320000, 7, 0}, {1710054000, 3, 0}};
  // At 1710053999 it is 01:59:59 standard time, and one second later 03:00:00 daylight time. The
  // summer instant is repeated after the winter one, so an offset wrongly carried over from the
  // previous call would show.
  for (const Case& c : cases) {
    LocalTime lt = localTime(Time{std::chrono::seconds(c.unix)});
    EXPECT_EQ(lt.hour, c.hour) << c.unix;
    EXPECT_EQ(lt.second, c.second) << c.unix;
  }
  testutil::setTimeZone("UTC");
}

TEST(LoggingClock, OffsetShiftsTheClock) {
  _setClock(&epochClock);
  timeOffset = 1500;
  EXPECT_EQ(_time().time_since_epoch().count(), 1500);
  timeOffset = 0;
  _setClock(nullptr);
  EXPECT_GT(_time().time_since_epoch().count(), kWorkedTime);
}

// A caught fault yields a value-initialized result, here 0 bytes and an empty error, so the caller
// cannot tell it from the return value. Throwing an int checks that types outside std::exception
// are stopped too. The trace goes to standard output without the exception's own text.
TEST(LoggingCatchError, StopsAFaultAndPrintsATrace) {
  StdoutCapture cap;
  auto [n, err] = catchError([]() -> std::pair<size_t, kettrin::Error> { throw std::runtime_error("disk"); });
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err);
  catchError([] { throw 42; });
  int ok = catchError([] { return 7; });
  std::string out = cap.Take();
  EXPECT_EQ(ok, 7);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
  EXPECT_EQ(out.find("disk"), std::string::npos);
}

// Several threads log numbered lines at once; every line must come out whole and in each
// thread's order, whatever its length and whatever standard output is.
template <class Capture>
void checkConcurrentLinesStayWhole(size_t payloadSize, int linesPerThread) {
  auto l = NewLogger();
  l->SetFormat(FmtLevel | FmtShortFile | FmtTime | FmtMicroseconds);
  const std::string payload(payloadSize, 'x');
  constexpr int kThreads = 4;
  Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < linesPerThread; ++i) l->Error("t", t, " ", i, " ", payload, "|end");
    });
  }
  for (auto& th : threads) th.join();
  // Taken only after the joins, when each thread has written its last line.
  std::string out = cap.Take();

  std::vector<int> next(kThreads, 0);
  size_t pos = 0;
  int lines = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    ++lines;
    ASSERT_EQ(line.rfind("[ERROR]", 0), 0u) << line.substr(0, 80);
    // The first " t" is the start of the message: the header's only earlier space comes before the
    // file name, which starts with "l".
    size_t t = line.find(" t");
    ASSERT_NE(t, std::string::npos) << line.substr(0, 80);
    int thread = -1, seq = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + t, " t%d %d ", &thread, &seq), 2) << line.substr(0, 80);
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.substr(0, 80);
    // Each thread's numbers must run 0, 1, 2 and so on, so a lost, repeated or reordered line
    // shows up here.
    EXPECT_EQ(seq, next[thread]++);
    std::string message = "t";
    message.append(std::to_string(thread)).append(" ").append(std::to_string(seq)).append(" ");
    message.append(payload).append("|end");
    ASSERT_EQ(line.substr(t + 1), message) << "line " << lines << " is mixed with another";
  }
  EXPECT_EQ(lines, kThreads * linesPerThread);
}

TEST(LoggingConcurrency, LinesFromManyThreadsStayWhole) {
  checkConcurrentLinesStayWhole<StdoutCapture>(300, 500);
  checkConcurrentLinesStayWhole<StdoutPipe>(300, 500);
  // Longer than a pipe keeps whole by itself.
  checkConcurrentLinesStayWhole<StdoutCapture>(3 * 4096, 200);
  // 12288 bytes of payload exceed the 4096 that Linux writes to a pipe atomically, so here whole
  // lines depend on the library. A failed ASSERT in the helper ends only that call, and the
  // remaining ones still run.
  checkConcurrentLinesStayWhole<StdoutPipe>(3 * 4096, 200);
}

}  // namespace
}  // namespace scrollan::logging

#line 29 "/home/app/src/routes.inc"
void scrollan::logging::infoHelloFromRoutes() { Info("hello"); }
#line 29 "/home/app/src/routes.inc"
void scrollan::logging::errorHelloFromRoutes(Logging* l) { l->Error("hello"); }
