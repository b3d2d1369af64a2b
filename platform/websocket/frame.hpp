// The frame layer of the WebSocket server: header parsing and checks, server frame
// encoding, unmasking, close-frame payloads and the handshake accept key. Pure functions on
// bytes, so they can be tested without a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::websocket {

enum Opcode : uint8_t {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpBinary = 0x2,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xA,
};

// Close status codes that this server sends.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;  // the server is shutting down
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInvalidPayload = 1007;

// The largest frame header: 2 bytes, 8 of extended length, 4 of mask key.
inline constexpr size_t kMaxFrameHeader = 14;
// Control frames carry at most this many payload bytes.
inline constexpr size_t kMaxControlPayload = 125;

struct frameHeader {
  bool fin = false;
  uint8_t rsv = 0;  // the three reserved bits, shifted down (0..7)
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  std::array<uint8_t, 4> mask{};
  size_t size = 0;  // bytes the header took
};

enum class parseResult { ok, needMore, malformed };

// Parses the frame header at the front of buf. needMore when buf is too short; malformed
// when the 64-bit length has its top bit set.
parseResult parseFrameHeader(std::string_view buf, frameHeader* h);

// The close code a client frame header earns on its own (reserved bits without an
// extension, a reserved opcode, no mask, a fragmented or oversized control frame, a broken
// fragment sequence), or 0 when the header is acceptable. inFragment says whether a
// fragmented data message is open.
uint16_t checkClientFrame(const frameHeader& h, bool inFragment);

inline bool isControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

// XORs n bytes at p with the mask key; offset is the position of p[0] in the payload.
void unmask(char* p, size_t n, const std::array<uint8_t, 4>& mask, uint64_t offset);

// Appends an unmasked server frame header to out.
void appendFrameHeader(std::string* out, uint8_t opcode, bool fin, uint64_t length);
// A whole unmasked server frame.
std::string encodeFrame(uint8_t opcode, std::string_view payload);
// A whole close frame with the code and no reason.
std::string encodeCloseFrame(uint16_t code);

// The close code a received close payload earns (1002 for a one-byte payload or a code a
// peer may not send, 1007 for a reason that is not UTF-8), or 0 when it is acceptable.
uint16_t checkClosePayload(std::string_view payload);

bool validUTF8(std::string_view s);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + the protocol's GUID)).
std::string acceptKey(std::string_view key);

}  // namespace platform::websocket
