// A scripted WebSocket client for tests, over plain TCP or TLS on loopback: it runs the
// opening handshake, then a list of steps, and reports what it saw as one JSON object per
// line (Python's json.dumps form, so that expected lines read the same in every test):
//   {"handshake": status, "protocol": p}  then, per step,
//   {"recv": {"text": s}} or {"recv": {"binary_hex": h}}, {"pong": true},
//   {"len": n, "chars": distinct characters} for RecvSummary,
//   and last {"closed": code, "reason": r}.
// A refused handshake gives {"handshake": status} alone. Every wait is bounded.
// Test builds only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::websocket::testing {

struct ClientOptions {
  std::optional<std::string> origin;  // no Origin header when absent
  std::vector<std::string> subprotocols;
};

struct Step {
  enum Kind { kText, kBinaryHex, kFragments, kPing, kTextRepeat, kRecv, kRecvN, kRecvSummary, kClose, kWaitClosed };
  Kind kind;
  std::string text;
  std::vector<std::string> parts;
  int64_t n = 0;
};

inline Step Text(std::string s) { return {Step::kText, std::move(s), {}, 0}; }
inline Step BinaryHex(std::string hex) { return {Step::kBinaryHex, std::move(hex), {}, 0}; }
// One text message sent as these frames.
inline Step Fragments(std::vector<std::string> parts) { return {Step::kFragments, {}, std::move(parts), 0}; }
// Sends a ping and waits for its pong.
inline Step Ping(std::string payload) { return {Step::kPing, std::move(payload), {}, 0}; }
inline Step TextRepeat(std::string s, int64_t n) { return {Step::kTextRepeat, std::move(s), {}, n}; }
inline Step Recv() { return {Step::kRecv, {}, {}, 1}; }
inline Step RecvN(int64_t n) { return {Step::kRecvN, {}, {}, n}; }
inline Step RecvSummary(int64_t n) { return {Step::kRecvSummary, {}, {}, n}; }
// Starts the closing handshake and waits for its end.
inline Step Close() { return {Step::kClose, {}, {}, 0}; }
// Waits until the server closes.
inline Step WaitClosed() { return {Step::kWaitClosed, {}, {}, 0}; }

// url: ws://127.0.0.1:port/path or wss://...; wss skips certificate checks.
std::vector<std::string> RunClient(const std::string& url, const ClientOptions& options,
                                   const std::vector<Step>& steps);

}  // namespace platform::websocket::testing
