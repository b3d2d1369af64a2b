#include <gtest/gtest.h>

#include "platform/http/handler_testing.hpp"
#include "platform/http/http.hpp"

namespace platform::http {
namespace {

// Reads until an error; returns the bytes and that error.
std::pair<std::string, Error> drain(Body& b, size_t bufSize) {
  std::string out;
  std::vector<char> buf(bufSize);
  // The bound turns a reader that reports no error into a failed comparison instead of a hung
  // test.
  for (int guard = 0; guard < 100000; ++guard) {
    auto [n, err] = b.Read(buf);
    // A read may return bytes together with its error, so the bytes are kept before the error is
    // looked at.
    out.append(buf.data(), n);
    if (err) return {out, err};
  }
  return {out, Error("no end")};
}

TEST(MaxBytesReader, LimitBoundary) {
  struct Case {
    int64_t limit;
    size_t bodySize, piece, buf;
    bool tooLarge;
  };
  const Case cases[] = {
      {5, 5, 1 << 20, 4096, false}, {5, 6, 1 << 20, 4096, true}, {5, 5, 1, 1, false},
      {5, 6, 1, 1, true},           {5, 6, 2, 3, true},          {0, 0, 64, 64, false},
      {0, 1, 64, 64, true},         {-1, 1, 64, 64, true},       {100000, 100000, 7000, 65536, false},
      {100000, 100001, 7000, 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " body " << c.bodySize << " piece "
                                      << c.piece << " buf " << c.buf);
    std::string data(c.bodySize, 'x');
    // Cycling letters make a lost, repeated or shifted byte show up, which a run of 'x' would
    // hide.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    testing::RecordingWriter w;
    auto body = MaxBytesReader(w, std::make_shared<testing::StringBody>(data, c.piece), c.limit);
    auto [got, err] = drain(*body, c.buf);
    // A negative limit counts as zero: for {-1, 1} the clamp gives 0, so no bytes are expected
    // before the error.
    size_t limit = static_cast<size_t>(std::max<int64_t>(c.limit, 0));
    if (c.tooLarge) {
      EXPECT_EQ(err.Text(), kErrBodyTooLarge);
      EXPECT_EQ(got, data.substr(0, limit));  // the bytes up to the limit, unchanged
      EXPECT_EQ(w.Header().Get("Connection"), "close");
      // Sticky: every later read fails the same way.
      char one[1];
      EXPECT_EQ(body->Read(one).second.Text(), kErrBodyTooLarge);
    } else {
      EXPECT_EQ(err, kettrin::EOF_());
      EXPECT_EQ(got, data);
      EXPECT_FALSE(w.Header().Has("Connection"));
    }
  }
}

// The read that runs past the limit is the one that fails, with the bytes up to the limit.
TEST(MaxBytesReader, ReadPastTheLimitFails) {
  testing::RecordingWriter w;
  auto body = MaxBytesReader(w, std::make_shared<testing::StringBody>("0123456789X"), 10);
  // Room for all 11 bytes of the body, so one call can run past the limit of 10.
  char buf[11];
  auto [n, err] = body->Read(buf);
  EXPECT_EQ(std::string(buf, n), "0123456789");
  EXPECT_EQ(err.Text(), kErrBodyTooLarge);
  EXPECT_EQ(w.Header().Get("Connection"), "close");
}

TEST(MaxBytesReader, HeaderAlreadySentIsLeftAlone) {
  testing::RecordingWriter w;
  w.WriteHeader(200);
  auto body = MaxBytesReader(w, std::make_shared<testing::StringBody>("toolong"), 3);
  auto [got, err] = drain(*body, 64);
  EXPECT_EQ(err.Text(), kErrBodyTooLarge);
  EXPECT_FALSE(w.Header().Has("Connection"));
}

TEST(MaxBytesReader, EmptyReadIsNotAnError) {
  testing::RecordingWriter w;
  auto body = MaxBytesReader(w, std::make_shared<testing::StringBody>("abc"), 1);
  // Asking for nothing must not count as passing the limit, although "abc" is longer than 1.
  auto [n, err] = body->Read(std::span<char>());
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace platform::http
