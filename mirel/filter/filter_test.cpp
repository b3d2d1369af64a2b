/*
 * Exercises the snapshot map, the cached pattern matching and the filter rules directly, with no
 * server running. Filter hooks get a writer that discards output and a default request, and report
 * back through counters captured by reference. Those counters must therefore outlive the filter
 * calls, and the tests read them to tell a hook that ran from one that was passed over.
 */
#include "mirel/filter/filter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mirel {
namespace {

namespace http = platform::http;

// Satisfies the hook signature and keeps nothing. Write reports the full length, so a caller sees
// no short write, and HeaderWritten stays false whatever was called before.
class nullWriter : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int) override {}
  std::pair<size_t, kettrin::Error> Write(std::string_view d) override { return {d.size(), {}}; }
  kettrin::Error Flush() override { return {}; }
  bool HeaderWritten() const override { return false; }
  kettrin::Error SendFile(int, int64_t, int64_t) override { return {}; }
  std::pair<std::shared_ptr<http::Conn>, kettrin::Error> Hijack() override { return {nullptr, kettrin::Error("no")}; }

 private:
  http::Header header_;
};

TEST(Mapl, CountsEntriesThroughAddReplaceAndDelete) {
  mapl<std::string, int8_t> m;
  EXPECT_EQ(m.Len(), 0);
  m.Store("js", 1);
  m.Store("css", 1);
  m.Store("js", 2);  // replaces
  EXPECT_EQ(m.Len(), 2);
  EXPECT_TRUE(m.Has("js"));
  EXPECT_FALSE(m.Has("JS"));
  EXPECT_EQ(m.Load("js"), std::make_pair(int8_t{2}, true));
  // The key exists, so the stored 2 comes back and the offered 9 is dropped.
  EXPECT_EQ(m.LoadOrStore("js", 9), std::make_pair(int8_t{2}, true));
  EXPECT_EQ(m.LoadOrStore("png", 3), std::make_pair(int8_t{3}, false));
  EXPECT_EQ(m.Len(), 3);
  // An absent key returns before a new snapshot is published; the count goes from 3 to 2 only
  // through the removal of "css".
  m.Del("nothere");
  m.Del("css");
  EXPECT_EQ(m.Len(), 2);
  EXPECT_FALSE(m.Has("css"));

  std::set<std::string> keys;
  m.Range([&](const std::string& k, int8_t) {
    keys.insert(k);
    return true;
  });
  EXPECT_EQ(keys, (std::set<std::string>{"js", "png"}));
  int visited = 0;
  m.Range([&](const std::string&, int8_t) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);  // stops at the first false
}

TEST(Mapl, ReadersRunWhileWritersChangeTheMap) {
  mapl<std::string, int8_t> m;
  // The writer loop below never touches this key, so each snapshot the readers pick up must hold
  // it; one miss means a reader saw a wrong table.
  m.Store("always", 1);
  std::atomic<bool> stop{false};
  std::atomic<bool> lost{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!m.Has("always")) lost = true;
        int64_t n = 0;
        // The table never exceeds 18 entries, this one and k0 to k16, so the cap of 1000 does not
        // cut a walk short and n below 1 means an empty snapshot.
        m.Range([&](const std::string&, int8_t) { return ++n < 1000; });
        if (n < 1) lost = true;
      }
    });
  }
  for (int i = 0; i < 2000; i++) {
    m.Store("k" + std::to_string(i % 17), 1);
    // Since 7 and 17 share no factor, deletions visit all 17 keys in another order than the
    // stores: i = 1 stores k1 and deletes k7. The table thus keeps growing and shrinking.
    m.Del("k" + std::to_string((i * 7) % 17));
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(lost);
  int64_t n = 0;
  m.Range([&](const std::string&, int8_t) { return ++n, true; });
  // Length and snapshot are published separately and may differ briefly during a write, so they
  // are compared only once the writes are over.
  EXPECT_EQ(m.Len(), n);
}

TEST(MatchString, UnanchoredUnlessThePatternAnchors) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool want;
  };
  const Case cases[] = {
      {"^/api/", "/api/x", true},
      {"^/api/", "/x/api/", false},
      {"/api/", "/x/api/", true},
      {"\\.bak$", "/a.bak", true},
      {"\\.bak$", "/a.bak/x", false},
      {"(", "(", false},           // does not compile: never matches
      {"[a-", "/[a-", false},
      {"", "/anything", true},     // the empty pattern matches everywhere
      {"(?i)^/ADMIN", "/admin/x", true},
  };
  // Twice each: the second round is served from the cache and must agree.
  for (int round = 0; round < 2; round++) {
    for (const auto& c : cases) {
      EXPECT_EQ(matchString(c.pattern, c.subject), c.want) << c.pattern << " on " << c.subject << " round " << round;
    }
  }
}

TEST(Filter, RegistrationChecks) {
  auto f = NewFilter();
  EXPECT_THROW(f->AddSuffix("js"), std::logic_error);  // no suffix handler yet
  // nullptr becomes an empty std::function, which the setter rejects before it takes the lock or
  // looks at the frozen flag.
  EXPECT_THROW(f->SetSuffixHandler(nullptr), std::invalid_argument);
  EXPECT_THROW(f->SetNotFoundHandler(nullptr), std::invalid_argument);
  EXPECT_THROW(f->AddMatch("^/x", nullptr), std::invalid_argument);
  f->SetSuffixHandler([](http::ResponseWriter&, http::Request&) { return true; });
  EXPECT_THROW(f->AddSuffix(".js"), std::invalid_argument);
  // The empty suffix is an entry like the others, hence the length of 3.
  f->AddSuffix("js").AddSuffix("old/list").AddSuffix("");
  EXPECT_EQ(f->suffixMap->Len(), 3);
  f->AddMatch("(", [](http::ResponseWriter&, http::Request&) { return true; });  // accepted, never matches
  EXPECT_EQ(f->matchMap->Len(), 1);

  // Does what mounting a route does to the filter. The flag blocks the two hook setters only;
  // AddSuffix checks merely that a suffix handler is present.
  f->_freeze();
  EXPECT_THROW(f->SetSuffixHandler([](http::ResponseWriter&, http::Request&) { return true; }), std::logic_error);
  EXPECT_THROW(f->SetNotFoundHandler([](http::ResponseWriter&, http::Request&) { return true; }), std::logic_error);
  // Entries still change while serving.
  f->DelSuffix("js").AddSuffix("css").DelMatch("(");
  EXPECT_TRUE(f->suffixMap->Has("css"));
  EXPECT_EQ(f->matchMap->Len(), 0);
}

TEST(Filter, SuffixOfTrimmedText) {
  auto f = NewFilter();
  std::string seen;
  int calls = 0;
  f->SetSuffixHandler([&](http::ResponseWriter&, http::Request&) {
    calls++;
    return true;
  });
  // The text after the last "." is looked up whole: "/web.old/list" gives "old/list" and "/a."
  // gives the empty suffix. "/readme" is turned down before the lookup, so the empty suffix does
  // not catch it.
  f->AddSuffix("js").AddSuffix("old/list").AddSuffix("");
  nullWriter w;
  http::Request r;
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"/app.js", true},
      {"  /app.js \t", true},  // white space trimmed at both ends
      {"/app.JS", false},      // with case
      {"/readme", false},      // no "."
      {"/web.old/list", true}, // the suffix may hold "/"
      {"/a.", true},           // the empty suffix
      {"/a.b.js", true},
      {"/a.js.map", false},
  };
  for (const auto& c : cases) {
    calls = 0;
    EXPECT_EQ(f->_processSuffix(c.text, w, r), c.want) << c.text;
    // Checks the hook itself too, since a false result alone could also come from a hook that ran
    // and declined.
    EXPECT_EQ(calls, c.want ? 1 : 0) << c.text;
  }
}

TEST(Filter, PatternWalkStopsAtFirstTrueHook) {
  auto f = NewFilter();
  std::atomic<int> falseCalls{0}, trueCalls{0}, invalidCalls{0};
  auto no = [&](http::ResponseWriter&, http::Request&) { return ++falseCalls, false; };
  // Both patterns match "/two-false" and neither matches the two "/api/" texts, so falseCalls
  // stays 0 until the last walk.
  f->AddMatch("two", no).AddMatch("^/two", no);
  // This hook would answer if it ever ran, so a match on the invalid pattern could also turn the
  // expected false results into true.
  f->AddMatch("(", [&](http::ResponseWriter&, http::Request&) { return ++invalidCalls, true; });
  f->AddMatch("^/api/", [&](http::ResponseWriter&, http::Request&) { return ++trueCalls, true; });
  nullWriter w;
  http::Request r;

  // The leading space has to be trimmed first, or the anchored "^/api/" could not match.
  EXPECT_TRUE(f->_processGlobal(" /api/x ", w, r));
  EXPECT_EQ(trueCalls, 1);
  EXPECT_FALSE(f->_processGlobal("/x/api/", w, r));
  EXPECT_EQ(trueCalls, 1);
  EXPECT_FALSE(f->_processGlobal("/two-false", w, r));
  EXPECT_EQ(falseCalls, 2);  // both matching hooks ran, the walk ended
  EXPECT_EQ(invalidCalls, 0);
}

}  // namespace
}  // namespace mirel
