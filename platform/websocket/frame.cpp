/*
 * Turns bytes into WebSocket frame headers and back, and judges what a client sends. Nothing is
 * remembered between calls: an open fragment sequence and the position in a payload come in as
 * arguments. On the reading side, the header that parseFrameHeader fills is what checkClientFrame
 * judges, and its mask is the key unmask expects. On the writing side, the close frame is built by
 * the general frame encoder, which puts an unmasked header before the payload.
 */
#include "platform/websocket/frame.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace platform::websocket {

// Fields are stored as they are read, so h may be half filled unless the result is ok. No progress
// is kept: after needMore, parse again from the first byte.
parseResult parseFrameHeader(std::string_view buf, frameHeader* h) {
  if (buf.size() < 2) return parseResult::needMore;
  const auto* b = reinterpret_cast<const uint8_t*>(buf.data());
  h->fin = (b[0] & 0x80) != 0;
  h->rsv = (b[0] >> 4) & 0x7;
  h->opcode = b[0] & 0x0F;
  h->masked = (b[1] & 0x80) != 0;
  uint64_t len = b[1] & 0x7F;
  size_t pos = 2;
  // 126 and 127 are markers, not lengths. Bytes 81 FE 01 00 give marker 126, then (1 << 8) | 0 =
  // 256.
  if (len == 126) {
    if (buf.size() < pos + 2) return parseResult::needMore;
    len = (uint64_t(b[2]) << 8) | b[3];
    pos += 2;
  } else if (len == 127) {
    if (buf.size() < pos + 8) return parseResult::needMore;
    len = 0;
    for (int i = 0; i < 8; i++) len = (len << 8) | b[2 + i];
    pos += 8;
    if (len >> 63) return parseResult::malformed;
  }
  if (h->masked) {
    if (buf.size() < pos + 4) return parseResult::needMore;
    std::memcpy(h->mask.data(), b + pos, 4);
    pos += 4;
  } else {
    // Clears a key left by an earlier parse into the same h.
    h->mask = {};
  }
  h->length = len;
  h->size = pos;
  return parseResult::ok;
}

uint16_t checkClientFrame(const frameHeader& h, bool inFragment) {
  // No extension is ever negotiated, so every reserved bit must be clear.
  if (h.rsv != 0 || !h.masked) return kCloseProtocolError;
  switch (h.opcode) {
    case kOpContinuation:
      return inFragment ? 0 : kCloseProtocolError;
    case kOpText:
    case kOpBinary:
      return inFragment ? kCloseProtocolError : 0;
    case kOpClose:
    case kOpPing:
    case kOpPong:
      // inFragment is not consulted here, since control frames may arrive between the fragments of
      // a message.
      return (h.fin && h.length <= kMaxControlPayload) ? 0 : kCloseProtocolError;
    default:
      return kCloseProtocolError;
  }
}

void unmask(char* p, size_t n, const std::array<uint8_t, 4>& mask, uint64_t offset) {
  size_t i = 0;
  // Align the key to the offset, then work eight bytes at a time.
  std::array<uint8_t, 8> k8;
  // A piece starting at offset 5 begins with mask[1]. Eight is a multiple of four, so the same k
  // fits every block.
  for (size_t j = 0; j < 8; j++) k8[j] = mask[(offset + j) & 3];
  uint64_t k;
  // memcpy avoids alignment trouble, and byte order cancels out because key and data are loaded
  // alike.
  std::memcpy(&k, k8.data(), 8);
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; i++) p[i] = static_cast<char>(p[i] ^ mask[(offset + i) & 3]);
}

void appendFrameHeader(std::string* out, uint8_t opcode, bool fin, uint64_t length) {
  out->push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F)));
  if (length < 126) {
    out->push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out->push_back(static_cast<char>(126));
    out->push_back(static_cast<char>(length >> 8));
    out->push_back(static_cast<char>(length & 0xFF));
  } else {
    out->push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; i--) out->push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
}

std::string encodeFrame(uint8_t opcode, std::string_view payload) {
  std::string out;
  // An unmasked header takes at most 2 + 8 = 10 bytes.
  out.reserve(payload.size() + 10);
  appendFrameHeader(&out, opcode, true, payload.size());
  out.append(payload);
  return out;
}

std::string encodeCloseFrame(uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return encodeFrame(kOpClose, std::string_view(payload, 2));
}

uint16_t checkClosePayload(std::string_view payload) {
  if (payload.empty()) return 0;
  if (payload.size() == 1) return kCloseProtocolError;
  const auto* b = reinterpret_cast<const uint8_t*>(payload.data());
  const unsigned code = (unsigned(b[0]) << 8) | b[1];
  // 1004-1006 and 1015 are reserved for local use and must never appear on the wire.
  const bool known = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
  if (!known && !(code >= 3000 && code <= 4999)) return kCloseProtocolError;
  // With a bare two-byte code the rest is empty, which passes as valid UTF-8.
  if (!validUTF8(payload.substr(2))) return kCloseInvalidPayload;
  return 0;
}

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // no overlong forms
      if (c == 0xED) hi = 0x9F;       // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;       // no overlong forms
      if (c == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
    } else {
      // Lands here for 80 to C1 and F5 to FF, which cannot start a character.
      return false;
    }
    // Must precede the reads below, which would otherwise run past the end on a cut-off character.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t j = 2; j < len; j++) {
      if ((p[i + j] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string acceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in;
  in.reserve(key.size() + kGUID.size());
  in.append(key);
  in.append(kGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_Digest(in.data(), in.size(), digest, &dlen, EVP_sha1(), nullptr);
  // Base64 writes four characters for every three bytes begun, plus a terminating NUL that n
  // leaves out. A 20-byte SHA-1 digest gives 28 characters.
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(dlen));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace platform::websocket
