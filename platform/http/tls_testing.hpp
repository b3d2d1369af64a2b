// TLS for tests, made in the process on every system: self-signed key pairs, and a blocking
// loopback TLS client that asks for the versions and application protocols a test names and
// tells what was agreed. Test builds only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/socket_testing.hpp"

namespace platform::http::testing {

enum class KeyKind { RSA2048, ECP256 };

// A certificate for CN=localhost, valid for two days, and its unencrypted PKCS#8 key, PEM.
struct KeyPair {
  std::string cert;
  std::string key;
};
KeyPair SelfSignedPair(KeyKind kind);

struct TLSOptions {
  int minVersion = 0;  // 12 for TLS 1.2, 13 for TLS 1.3; 0: the library's
  int maxVersion = 0;
  std::vector<std::string> alpn;  // protocols offered, in order; none: no ALPN extension
  // The ClientHello cut into records of at most this many bytes of it (0: as the library
  // frames it), and sent this many bytes at a time, each send a moment after the last
  // (0: at once).
  size_t helloRecord = 0;
  size_t helloSend = 0;
  std::string groups = {};      // key exchange groups offered, "P-384:X25519"; "": the library's
  std::shared_ptr<void> resume = {};  // the Session() of an earlier client, to resume
};

// Connects to 127.0.0.1:port and runs the handshake without checking the certificate.
class TLSClient {
 public:
  explicit TLSClient(int port, const TLSOptions& options = {}, int recvTimeoutSeconds = 20);
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  bool Ok() const { return err_.empty(); }
  const std::string& Err() const { return err_; }
  // The agreed protocol ("" when none was) and version ("TLSv1.3").
  std::string Alpn() const;
  std::string Version() const;
  // The key exchange's group ("secp384r1", "X25519"), and whether an earlier session was
  // resumed.
  std::string Group() const;
  bool Resumed() const;
  // The session, for another client to resume (null when there is none to resume). In
  // TLS 1.3 the server's tickets come after the handshake: read an answer first.
  std::shared_ptr<void> Session() const;

  bool SendAll(std::string_view data);
  // One read of what has arrived: the count, or <= 0 at the end or on a failure.
  long Recv(char* p, size_t n);
  // Bytes until the peer ends the stream (or the receive bound passes).
  std::string RecvAll();
  // One HTTP/1.1 answer, head and body, framed by its Content-Length ("" when none came
  // whole): the head's first line is its status line.
  std::string RecvResponse();
  // Its body.
  static std::string Body(const std::string& response);

 private:
  bool fill();  // one more read into buf_; false at the end or on a failure
  bool sendHello(const TLSOptions& options);

  LoopbackSocket sock_;
  struct state;
  std::unique_ptr<state> s_;
  std::string err_;
  std::string buf_;
};

}  // namespace platform::http::testing
