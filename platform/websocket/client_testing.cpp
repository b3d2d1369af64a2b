/*
 * Runs a scripted WebSocket conversation with a local server and records what happened as lines of
 * JSON. RunClient writes the upgrade request by hand, checks the answer, then carries out the
 * steps on one client object. Bytes from the socket gather in one buffer, readFrame cuts whole
 * frames from it, and step acts on them: it answers pings and closes, counts pongs and queues
 * finished messages. A step that waits calls step until its result is there. If the stream closes
 * during a wait for a message or pong, closedError ends the script, and the closing line is still
 * written.
 */
#include "platform/websocket/client_testing.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <string_view>

#include "platform/http/socket_testing.hpp"
#include "platform/http/tls_testing.hpp"

namespace platform::websocket::testing {

namespace {

// ---- JSON as Python writes it: ASCII only, "\u00e9" for the rest --------------------------

std::vector<uint32_t> codePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence. A byte that can't lead one counts as a
    // character of its own, with its own value, so bad UTF-8 still shows in the output.
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
    // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (int k = 1; k < len && i + static_cast<size_t>(k) < s.size(); k++) {
      cp = cp << 6 | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string json(const std::vector<uint32_t>& cps) {
  std::string out = "\"";
  char buf[16];
  auto u = [&](uint32_t v) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(v));
    out += buf;
  };
  for (uint32_t cp : cps) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp >= 0x20 && cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
          cp -= 0x10000;
          u(0xD800 + (cp >> 10));
          u(0xDC00 + (cp & 0x3FF));
        } else {
          u(cp);
        }
    }
  }
  return out + "\"";
}
// Decodes first, so that a character of several bytes gives one escape and not one per byte.
std::string json(std::string_view utf8) { return json(codePoints(utf8)); }

std::string hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  // Takes digits in pairs; a last odd digit is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::string base64(const unsigned char* p, size_t n) {
  // Four characters for every three bytes begun: 16 bytes give 24, 20 give 28. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  return out;
}

// ---- the connection ----------------------------------------------------------------------

struct closedError {};

// One connection, used from one thread. Exactly one of tls_ and plain_ is set, and the calls pick
// their transport by testing tls_.
class client {
 public:
  client(bool tls, int port) {
    if (tls) {
      tls_ = std::make_unique<http::testing::TLSClient>(port);
      ok_ = tls_->Ok();
    } else {
      plain_ = std::make_unique<http::testing::LoopbackSocket>(port, false, 20);
      ok_ = plain_->Ok();
    }
  }
  bool ok() const { return ok_; }

  bool sendRaw(std::string_view b) { return tls_ ? tls_->SendAll(b) : plain_->SendAll(b); }
  // More bytes into in_; false at the end of the stream.
  bool more() {
    char buf[65536];
    const long n = tls_ ? tls_->Recv(buf, sizeof buf) : plain_->Recv(buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Handed out by reference so that the handshake can remove the response head and leave any frame
  // bytes that came with it for readFrame.
  std::string& in() { return in_; }

  // A masked frame, as a client sends it.
  bool sendFrame(uint8_t opcode, bool fin, std::string_view payload) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const uint64_t n = payload.size();
    // The shortest length form that fits: one byte up to 125, two more up to 65535, otherwise
    // eight more, high byte first. 300 goes out as FE 01 2C, the top bit of FE being the mask
    // flag.
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xFF);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; i--) f += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    unsigned char key[4];
    RAND_bytes(key, 4);
    f.append(reinterpret_cast<char*>(key), 4);
    const size_t at = f.size();
    f.append(payload);
    // The key index counts from the start of the payload, not of the frame, so the header stays
    // unmasked.
    for (size_t i = at; i < f.size(); i++) f[i] = static_cast<char>(f[i] ^ key[(i - at) % 4]);
    return sendRaw(f);
  }

  // The next frame from the server; false at the end of the stream or on a bad frame.
  bool readFrame(bool* fin, uint8_t* opcode, std::string* payload) {
    for (;;) {
      // Each round parses the header again from the front of in_. Nothing is removed until the
      // whole frame is there, so a frame may arrive in pieces of whatever size.
      if (in_.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(in_[0]), b1 = static_cast<unsigned char>(in_[1]);
        // A server never masks nor sets reserved bits (no extension was agreed); control
        // frames come whole and short. Anything else ends the connection, as a failure.
        if ((b1 & 0x80) || (b0 & 0x70)) return false;
        if ((b0 & 0x08) && (!(b0 & 0x80) || (b1 & 0x7F) > 125)) return false;
        uint64_t n = b1 & 0x7F;
        size_t head = 2;
        if (n == 126) head = 4;
        if (n == 127) head = 10;
        if (in_.size() >= head) {
          if (head > 2) {
            // The 126 or 127 only marked the longer form; the real length is built from the bytes
            // after it.
            n = 0;
            for (size_t i = 2; i < head; i++) n = n << 8 | static_cast<unsigned char>(in_[i]);
          }
          if (in_.size() >= head + n) {
            *fin = b0 & 0x80;
            *opcode = b0 & 0x0F;
            *payload = in_.substr(head, n);
            in_.erase(0, head + n);
            return true;
          }
        }
      }
      if (!more()) return false;
    }
  }

  // What the steps wait on. Data messages that arrive while the client waits for something
  // else are kept for the next receive.
  struct message {
    bool text;
    std::string data;
  };
  std::deque<message> queued;
  bool closeReceived = false, closeSent = false, ended = false;
  // Stays 1006 when the stream ends with no close frame; a close frame without a code sets 1005.
  int closeCode = 1006;
  std::string closeReason;
  int pongs = 0;

  // Handles one frame; false once the stream has ended.
  bool step() {
    if (ended) return false;
    bool fin;
    uint8_t op;
    std::string p;
    if (!readFrame(&fin, &op, &p)) {
      ended = true;
      return false;
    }
    switch (op) {
      case 0x9:
        // After our close frame nothing more may be sent, pongs included.
        if (!closeSent) sendFrame(0xA, true, p);
        break;
      case 0xA:
        pongs++;
        break;
      case 0x8:
        closeReceived = true;
        closeCode = p.size() >= 2 ? (static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1])) : 1005;
        closeReason = p.size() > 2 ? p.substr(2) : "";
        // Answers a close the server began, repeating its code without the reason. If this side
        // closed first, the server's frame is already the answer. Either way step goes on
        // returning true, so waitClosed can read up to the end of the stream.
        if (!closeSent) {
          closeSent = true;
          sendFrame(0x8, true, p.substr(0, std::min<size_t>(p.size(), 2)));
        }
        break;
      case 0x1:
      case 0x2:
        // A data frame starts a message and fixes its type; continuations add to it, and the one
        // with FIN queues it. Control frames in between leave partial_ alone.
        partial_ = {op == 0x1, p};
        if (fin) queued.push_back(std::move(partial_));
        break;
      case 0x0:
        partial_.data += p;
        if (fin) queued.push_back(std::move(partial_));
        break;
      default:
        break;
    }
    return true;
  }

  message receive() {
    // Queued messages are handed out first, so those that came before a close are still received
    // after it.
    while (queued.empty()) {
      if (closeReceived || !step()) throw closedError();
    }
    message m = std::move(queued.front());
    queued.pop_front();
    return m;
  }

  // Until the server's close and the end of the stream.
  void waitClosed() {
    while (step()) {
    }
  }

 private:
  bool ok_ = false;
  std::unique_ptr<http::testing::LoopbackSocket> plain_;
  std::unique_ptr<http::testing::TLSClient> tls_;
  std::string in_;
  message partial_;
};

std::string recvLine(const client::message& m) {
  return m.text ? R"({"recv": {"text": )" + json(m.data) + "}}" : R"({"recv": {"binary_hex": ")" + hex(m.data) + "\"}}";
}

std::string summaryLine(const client::message& m) {
  std::vector<uint32_t> cps = m.text ? codePoints(m.data) : std::vector<uint32_t>(m.data.begin(), m.data.end());
  if (!m.text) {
    // Where char is signed, the copy above turned byte 0xE9 into 0xFFFFFFE9; this stores the plain
    // byte value instead.
    for (size_t i = 0; i < cps.size(); i++) cps[i] = static_cast<unsigned char>(m.data[i]);
  }
  // The set removes repeats and sorts, so the line does not depend on message order: "abab" gives
  // len 4 and chars "ab". Length counts code points for text and bytes for binary.
  const std::set<uint32_t> distinct(cps.begin(), cps.end());
  return R"({"len": )" + std::to_string(cps.size()) + R"(, "chars": )" +
         json(std::vector<uint32_t>(distinct.begin(), distinct.end())) + "}";
}

}  // namespace

std::vector<std::string> RunClient(const std::string& url, const ClientOptions& options,
                                   const std::vector<Step>& steps) {
  std::vector<std::string> out;
  const bool tls = url.starts_with("wss://");
  const std::string rest = url.substr(tls ? 6 : 5);
  const size_t slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  // Only the port is used to connect, so the URL must name one; the host text goes into the Host
  // header.
  client c(tls, std::stoi(host.substr(host.rfind(':') + 1)));
  if (!c.ok()) {
    out.push_back(R"({"handshake": -1, "error": "connect"})");
    return out;
  }

  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  const std::string key = base64(nonce, sizeof nonce);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  if (options.origin) req += "Origin: " + *options.origin + "\r\n";
  if (!options.subprotocols.empty()) {
    req += "Sec-WebSocket-Protocol: ";
    for (size_t i = 0; i < options.subprotocols.size(); i++) req += (i ? ", " : "") + options.subprotocols[i];
    req += "\r\n";
  }
  c.sendRaw(req + "\r\n");
  size_t headEnd;
  while ((headEnd = c.in().find("\r\n\r\n")) == std::string::npos) {
    if (!c.more()) {
      out.push_back(R"({"handshake": -1, "error": "no answer"})");
      return out;
    }
  }
  // Keeps the CRLF of the last header line, so each header value has an end to search for. The
  // erase below takes the blank line too.
  const std::string head = c.in().substr(0, headEnd + 2);
  c.in().erase(0, headEnd + 4);
  // The status starts at offset 9, after "HTTP/1.1 ".
  const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  if (status != 101) {
    out.push_back(R"({"handshake": )" + std::to_string(status) + "}");
    return out;
  }
  auto header = [&](std::string name) -> std::optional<std::string> {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // Searching with the line break in front matches a name only at the start of a line. Lowering
    // case keeps offsets, so the position also holds in head, and the value is returned in its
    // original case.
    const size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::nullopt;
    size_t v = at + name.size() + 3;
    while (v < head.size() && head[v] == ' ') v++;
    return head.substr(v, head.find("\r\n", v) - v);
  };
  const std::string accepted = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(accepted.data()), accepted.size(), digest);
  // A missing header is an empty optional, which differs from the expected string, so it fails
  // here as well.
  if (header("Sec-WebSocket-Accept") != base64(digest, sizeof digest)) {
    out.push_back(R"({"handshake": -1, "error": "bad Sec-WebSocket-Accept"})");
    return out;
  }
  const auto protocol = header("Sec-WebSocket-Protocol");
  out.push_back(R"({"handshake": 101, "protocol": )" + (protocol ? json(*protocol) : std::string("null")) + "}");

  try {
    for (const Step& s : steps) {
      switch (s.kind) {
        case Step::kText:
          c.sendFrame(0x1, true, s.text);
          break;
        case Step::kBinaryHex:
          c.sendFrame(0x2, true, unhex(s.text));
          break;
        case Step::kFragments:
          // The first frame carries the text opcode, later ones continuation, and the last has
          // FIN: three parts begin with bytes 0x01, 0x00 and 0x80.
          for (size_t i = 0; i < s.parts.size(); i++) c.sendFrame(i == 0 ? 0x1 : 0x0, i + 1 == s.parts.size(), s.parts[i]);
          break;
        case Step::kTextRepeat: {
          std::string m;
          for (int64_t i = 0; i < s.n; i++) m += s.text;
          c.sendFrame(0x1, true, m);
          break;
        }
        case Step::kPing: {
          // Compares with the count before the ping, so earlier pongs don't satisfy the wait.
          // Messages that arrive meanwhile are queued.
          const int before = c.pongs;
          c.sendFrame(0x9, true, s.text);
          while (c.pongs == before) {
            if (c.closeReceived || !c.step()) throw closedError();
          }
          out.push_back(R"({"pong": true})");
          break;
        }
        case Step::kRecv:
        // Recv is built with n = 1 and shares this loop.
        case Step::kRecvN:
          for (int64_t i = 0; i < s.n; i++) out.push_back(recvLine(c.receive()));
          break;
        case Step::kRecvSummary:
          for (int64_t i = 0; i < s.n; i++) out.push_back(summaryLine(c.receive()));
          break;
        case Step::kClose:
          if (!c.closeSent) {
            // Set before waiting, so that step doesn't answer the server's close with a second
            // one. The payload is 0x03E8, code 1000.
            c.closeSent = true;
            c.sendFrame(0x8, true, std::string("\x03\xE8", 2));
          }
          c.waitClosed();
          break;
        case Step::kWaitClosed:
          c.waitClosed();
          break;
      }
    }
  } catch (const closedError&) {
  }
  // Returns at once if the stream has ended already. A script without a Close step relies on the
  // server to end the stream.
  c.waitClosed();
  out.push_back(R"({"closed": )" + std::to_string(c.closeCode) + R"(, "reason": )" + json(c.closeReason) + "}");
  return out;
}

}  // namespace platform::websocket::testing
