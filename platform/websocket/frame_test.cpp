/*
 * Checks the frame layer on literal bytes, without a socket. Most tests walk a table of cases and
 * name the current row with SCOPED_TRACE, so a failure shows which input broke. The tables lean on
 * boundary values, where a length form, a close code range or a UTF-8 rule changes. Encoding is
 * also checked by parsing its output again, and unmasking by comparing it with a plain bytewise
 * XOR.
 */
#include "platform/websocket/frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::websocket {
namespace {

// Takes ints so that zero bytes and values above 0x7F can be listed freely. A plain string literal
// turned into a std::string would stop at its first zero byte.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(FrameHeader, Parse) {
  struct Case {
    std::string name;
    std::string in;
    parseResult want;
    // The defaults let rows that expect needMore or malformed leave out the fields, which are
    // compared only for ok.
    bool fin = false;
    uint8_t rsv = 0, opcode = 0;
    bool masked = false;
    uint64_t length = 0;
    size_t size = 0;
  };
  // Sizes add up from the parts: the 16-bit row has 2 + 2 + 4 = 8 bytes and the 64-bit row 2 + 8 +
  // 4 = 14. In the latter the 1 has four bytes after it, hence 1 << 32.
  const Case cases[] = {
      {"empty", "", parseResult::needMore},
      {"one byte", bytes({0x81}), parseResult::needMore},
      {"short text unmasked", bytes({0x81, 0x05}), parseResult::ok, true, 0, 1, false, 5, 2},
      {"masked needs key", bytes({0x82, 0x85, 1, 2, 3}), parseResult::needMore},
      {"masked", bytes({0x82, 0x85, 1, 2, 3, 4}), parseResult::ok, true, 0, 2, true, 5, 6},
      {"not final continuation", bytes({0x00, 0x80, 0, 0, 0, 0}), parseResult::ok, false, 0, 0, true, 0, 6},
      {"reserved bits", bytes({0xF1, 0x00}), parseResult::ok, true, 7, 1, false, 0, 2},
      {"16-bit length short", bytes({0x81, 0xFE, 0x01}), parseResult::needMore},
      {"16-bit length", bytes({0x81, 0xFE, 0x01, 0x00, 9, 9, 9, 9}), parseResult::ok, true, 0, 1, true, 256, 8},
      {"64-bit length", bytes({0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 9, 9, 9, 9}), parseResult::ok, true, 0, 2,
       true, uint64_t(1) << 32, 14},
      {"64-bit length top bit", bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}),
       parseResult::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frameHeader h;
    ASSERT_EQ(parseFrameHeader(c.in, &h), c.want);
    if (c.want != parseResult::ok) continue;
    EXPECT_EQ(h.fin, c.fin);
    EXPECT_EQ(h.rsv, c.rsv);
    EXPECT_EQ(h.opcode, c.opcode);
    EXPECT_EQ(h.masked, c.masked);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.size, c.size);
  }
}

TEST(FrameHeader, ClientChecks) {
  struct Case {
    std::string name;
    frameHeader h;
    bool inFragment;
    uint16_t want;
  };
  // Sets just the fields checkClientFrame reads; mask and size keep their defaults.
  auto H = [](bool fin, uint8_t rsv, uint8_t op, bool masked, uint64_t len) {
    frameHeader h;
    h.fin = fin;
    h.rsv = rsv;
    h.opcode = op;
    h.masked = masked;
    h.length = len;
    return h;
  };
  // Each refused row breaks a single rule and is fine otherwise, so dropping one check from the
  // code fails its own row. Pings of 125 and 126 bytes sit on both sides of the control limit.
  const Case cases[] = {
      {"text", H(true, 0, kOpText, true, 10), false, 0},
      {"binary first fragment", H(false, 0, kOpBinary, true, 10), false, 0},
      {"continuation inside message", H(true, 0, kOpContinuation, true, 10), true, 0},
      {"ping inside message", H(true, 0, kOpPing, true, 125), true, 0},
      {"unmasked", H(true, 0, kOpText, false, 10), false, 1002},
      {"reserved bit", H(true, 4, kOpText, true, 10), false, 1002},
      {"reserved data opcode", H(true, 0, 0x3, true, 0), false, 1002},
      {"reserved control opcode", H(true, 0, 0xB, true, 0), false, 1002},
      {"continuation without start", H(true, 0, kOpContinuation, true, 1), false, 1002},
      {"new message inside message", H(true, 0, kOpText, true, 1), true, 1002},
      {"control of 126 bytes", H(true, 0, kOpPing, true, 126), false, 1002},
      {"fragmented control", H(false, 0, kOpClose, true, 2), false, 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkClientFrame(c.h, c.inFragment), c.want);
  }
}

TEST(FrameEncode, LengthForms) {
  struct Case {
    uint64_t length;
    std::string header;
  };
  // The lengths sit on both sides of each change of form: 125 and 126, then 65535 and 65536. The
  // last is 0x10000, so its eight length bytes end in 1, 0, 0.
  const Case cases[] = {
      {0, bytes({0x82, 0})},
      {125, bytes({0x82, 125})},
      {126, bytes({0x82, 126, 0, 126})},
      {65535, bytes({0x82, 126, 0xFF, 0xFF})},
      {65536, bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string out;
    appendFrameHeader(&out, kOpBinary, true, c.length);
    EXPECT_EQ(out, c.header);
    // The header is unmasked, so it parses as complete with no key or payload after it.
    frameHeader h;
    ASSERT_EQ(parseFrameHeader(out, &h), parseResult::ok);
    EXPECT_EQ(h.length, c.length);
  }
  EXPECT_EQ(encodeFrame(kOpText, "hi"), bytes({0x81, 2, 'h', 'i'}));
  EXPECT_EQ(encodeCloseFrame(1002), bytes({0x88, 2, 0x03, 0xEA}));
}

TEST(FrameUnmask, MatchesBytewiseAtAnyOffset) {
  const std::array<uint8_t, 4> key{0x37, 0xFA, 0x21, 0x3D};
  std::string plain;
  // 37 bytes make four blocks of eight and a tail of five, so both loops in unmask run. The values
  // reach 36 * 7 = 252 and are all different, so a misplaced byte shows.
  for (int i = 0; i < 37; i++) plain.push_back(static_cast<char>(i * 7));
  // The key repeats every four bytes, so offsets 0 to 3 cover every alignment.
  for (uint64_t offset = 0; offset < 4; offset++) {
    std::string s = plain;
    unmask(s.data(), s.size(), key, offset);
    for (size_t i = 0; i < s.size(); i++) {
      ASSERT_EQ(static_cast<uint8_t>(s[i]), static_cast<uint8_t>(plain[i] ^ key[(offset + i) % 4])) << i;
    }
  }
  // The example frame of the protocol's definition: "Hello" masked.
  std::string hello = bytes({0x7f, 0x9f, 0x4d, 0x51, 0x58});
  // Five bytes are too few for a block, so this runs the bytewise loop alone. The fifth byte wraps
  // round to key[0]: 0x58 ^ 0x37 = 0x6F, 'o'.
  unmask(hello.data(), hello.size(), key, 0);
  EXPECT_EQ(hello, "Hello");
}

TEST(ClosePayload, Checks) {
  struct Case {
    std::string name;
    std::string payload;
    uint16_t want;
  };
  // In the last row the code 1000 is accepted, so the result comes from the reason: C3 needs a
  // second byte from 80 to BF, and 28 is not one.
  const Case cases[] = {
      {"empty", "", 0},
      {"normal", bytes({0x03, 0xE8}), 0},
      {"normal with reason", bytes({0x03, 0xE8}) + "bye", 0},
      {"application code", bytes({0x0F, 0xA0}), 0},  // 4000
      {"one byte", bytes({0x03}), 1002},
      {"below range", bytes({0x03, 0xE7}), 1002},  // 999
      {"no status received", bytes({0x03, 0xED}), 1002},  // 1005
      {"abnormal", bytes({0x03, 0xEE}), 1002},  // 1006
      {"unassigned", bytes({0x07, 0xD0}), 1002},  // 2000
      {"above range", bytes({0x13, 0x88}), 1002},  // 5000
      {"reason not UTF-8", bytes({0x03, 0xE8, 0xC3, 0x28}), 1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkClosePayload(c.payload), c.want);
  }
}

TEST(UTF8, Validation) {
  struct Case {
    std::string in;
    bool want;
  };
  // F4 8F BF BF is U+10FFFF, the highest code point, and F4 90 80 80 is the one just after it.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"\x80", false},
  };
  for (const Case& c : cases) {
    // Prints unprintable bytes as escapes, which keeps the trace readable for invalid input.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(validUTF8(c.in), c.want);
  }
}

TEST(Handshake, AcceptKey) {
  // The key is hashed as the text it arrives as, without decoding its base64 first.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace platform::websocket
