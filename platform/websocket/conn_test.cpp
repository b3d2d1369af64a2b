// The connection's reader and writer over a socket pair: the test plays the client with raw
// bytes and reads back everything the server wrote once the server side is gone.
#include "platform/websocket/conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/http/serve_testing.hpp"
#include "platform/http/socket_testing.hpp"
#include "platform/websocket/frame.hpp"

namespace platform::websocket {
namespace {

using http::testing::LoopbackSocket;

// Lets the server connection run over one end of a socket pair. Recv's result is turned into what
// the reader expects: negative is an error, zero is EOF.
class pairConn : public http::Conn {
 public:
  explicit pairConn(std::unique_ptr<LoopbackSocket> s) : s_(std::move(s)) {}
  std::pair<size_t, Error> Read(std::span<char> dst) override {
    const long n = s_->Recv(dst.data(), dst.size());
    if (n < 0) return {0, Error("read failed")};
    if (n == 0) return {0, kettrin::EOF_()};
    return {size_t(n), Error()};
  }
  Error Write(std::string_view data) override {
    // Keeps the bytes of concurrent writes from mixing. Read takes no lock, so a reader waiting
    // for data never holds up a write.
    std::lock_guard<std::mutex> lock(mu_);
    return s_->SendAll(data) ? Error() : Error("write failed");
  }
  Error Close() override {
    // Shuts the socket down but keeps the object, so later calls still have a socket to fail on,
    // while the client sees the end of the stream.
    s_->ShutdownBoth();
    return Error();
  }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  bool IsTLS() const override { return false; }

 private:
  std::unique_ptr<LoopbackSocket> s_;
  std::mutex mu_;
};

// The first byte is given whole, FIN and reserved bits included, so that tests can build frames no
// proper client would send. The header helper is used for its length coding, and its first byte is
// then overwritten.
std::string clientFrame(uint8_t first, std::string_view payload, bool masked = true) {
  std::string out;
  appendFrameHeader(&out, first & 0x0F, false, payload.size());
  out[0] = static_cast<char>(first);
  const std::array<uint8_t, 4> key{0xA1, 0x0B, 0x5C, 0x77};
  if (masked) {
    out[1] = static_cast<char>(out[1] | 0x80);
    out.append(reinterpret_cast<const char*>(key.data()), 4);
  }
  std::string p(payload);
  // Masking is an XOR, so the function that removes a mask also applies it.
  if (masked) unmask(p.data(), p.size(), key, 0);
  return out + p;
}
std::string text(std::string_view p) { return clientFrame(0x81, p); }

struct serverFrame {
  uint8_t opcode;
  std::string payload;
  // Lets whole lists of frames be compared in one expectation.
  bool operator==(const serverFrame&) const = default;
};
// Found by GoogleTest for failure messages; the cast makes the opcode print as a number and not as
// a character.
void PrintTo(const serverFrame& f, std::ostream* os) { *os << int(f.opcode) << ":" << testing::PrintToString(f.payload); }

// High byte first: 1000 is 0x03E8 and gives 03 E8.
std::string closePayload(uint16_t code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

class ConnTest : public testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<LoopbackSocket> server;
    ASSERT_TRUE(LoopbackSocket::Pair(&client_, &server));
    conn_ = newServerConn(std::make_shared<pairConn>(std::move(server)), http::Request(), Config());
  }
  void TearDown() override { client_.reset(); }

  void send(std::string_view bytes) { ASSERT_TRUE(client_->SendAll(bytes)); }
  // For a test that leaves while its writer thread still runs (a failed ASSERT): the client's
  // end is shut, so that a send waiting for room fails, and the thread is joined.
  void stopWriter(std::thread& writer) {
    if (!writer.joinable()) return;
    client_->ShutdownBoth();
    writer.join();
  }
  // Drops the server side and returns the frames it wrote.
  std::vector<serverFrame> serverFrames() {
    conn_.reset();
    std::string all;
    char buf[4096];
    for (long n; (n = client_->Recv(buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    std::vector<serverFrame> out;
    std::string_view rest = all;
    while (!rest.empty()) {
      frameHeader h;
      if (parseFrameHeader(rest, &h) != parseResult::ok || h.masked || rest.size() < h.size + h.length) {
        ADD_FAILURE() << "bad server frame";
        break;
      }
      out.push_back({h.opcode, std::string(rest.substr(h.size, h.length))});
      rest.remove_prefix(h.size + h.length);
    }
    return out;
  }

  std::unique_ptr<LoopbackSocket> client_;
  std::shared_ptr<Conn> conn_;
};

TEST_F(ConnTest, DeliversEveryDataFrameOnItsOwn) {
  // Eight frames for six receives: the ping and pong between the fragments are handled inside
  // Receive. Fragments 0x01, 0x00 and 0x80 are not joined but come out one by one.
  send(text("same") + clientFrame(0x82, "same") + clientFrame(0x01, "one") + clientFrame(0x00, "two") +
       clientFrame(0x89, "ping!") + clientFrame(0x8A, "pong") + clientFrame(0x80, "three") + text(""));
  for (const char* want : {"same", "same", "one", "two", "three", ""}) {
    auto [got, err] = conn_->Receive();
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(got, want);
  }
  send(clientFrame(0x88, closePayload(1000)));
  auto [got, err] = conn_->Receive();
  EXPECT_EQ(err, kettrin::EOF_());
  EXPECT_EQ(conn_->Receive().second, kettrin::EOF_());  // stays ended
  EXPECT_EQ(conn_->Close(), Error());
  // The pong was written while receiving. The close frame comes from Close(), since a well-formed
  // close isn't answered by Receive itself.
  EXPECT_EQ(serverFrames(), (std::vector<serverFrame>{{kOpPong, "ping!"}, {kOpClose, closePayload(1000)}}));
}

// One buffer reused from frame to frame must hold exactly the current payload: nothing left
// over from a longer one before it, and the mask applied from the payload's own start.
TEST_F(ConnTest, ReceiveIntoReusesOneBuffer) {
  std::string longer(20000, '\0');
  for (size_t i = 0; i < longer.size(); i++) longer[i] = static_cast<char>(i * 7 + 3);
  std::thread writer([&] { send(clientFrame(0x82, longer) + text("abc") + text("") + text("tail")); });
  http::testing::OnExit joined([&] { stopWriter(writer); });
  std::string buf;
  for (const std::string& want : {longer, std::string("abc"), std::string(), std::string("tail")}) {
    ASSERT_EQ(conn_->ReceiveInto(buf), Error());
    EXPECT_TRUE(buf == want) << buf.size() << " bytes, want " << want.size();
  }
  writer.join();
  send(clientFrame(0x88, closePayload(1000)));
  EXPECT_EQ(conn_->ReceiveInto(buf), kettrin::EOF_());
  EXPECT_TRUE(buf.empty());
}

TEST_F(ConnTest, LargePayloadArrivesWhole) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + (i >> 12));
  std::thread writer([&] { send(clientFrame(0x82, big) + text("after")); });
  http::testing::OnExit joined([&] { stopWriter(writer); });
  auto [got, err] = conn_->Receive();
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(got == big);
  EXPECT_EQ(conn_->Receive().first, "after");
  writer.join();
}

// A frame that announces far more than it brings holds memory for what arrived, not for
// what was announced.
TEST_F(ConnTest, PayloadBufferGrowsWithArrivingBytes) {
  const std::string announced = clientFrame(0x82, std::string(4 << 20, 'x'));
  // 14 bytes here: two, eight for the length and four for the mask key. So 1000 payload bytes are
  // sent out of 4 MiB.
  const size_t header = announced.size() - (4 << 20);
  send(announced.substr(0, header + 1000));
  // Ends the stream, so the receive fails with EOF and doesn't wait for the rest.
  client_->ShutdownWrite();
  std::string buf;
  EXPECT_EQ(conn_->ReceiveInto(buf), kettrin::EOF_());
  // The failed receive clears the string, which leaves its capacity to be measured. It starts at
  // 8192 bytes, and 1000 arriving bytes never make it double.
  EXPECT_LE(buf.capacity(), 16u * 1024) << "allocated for bytes that never came";
}

// Every protocol violation ends the stream with EOF after the server's close frame with
// the code that says why; a well-formed close waits for the normal close.
TEST_F(ConnTest, BadInputEndsWithCloseCode) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<serverFrame> want;
  };
  auto closeWith = [](uint16_t code) { return std::vector<serverFrame>{{kOpClose, closePayload(code)}}; };
  // FF is the mask flag with the 127 length form, followed by eight length bytes beginning with 80
  // and four key bytes. The size is given because the literal contains zeros.
  const std::string len64TopBit = std::string("\x82\xFF\x80\0\0\0\0\0\0\0\1\2\3\4", 14);
  // The first byte sets most cases: 0xC1 adds a reserved bit to a text frame, and 0x09 is a ping
  // without FIN. An empty want means the server wrote nothing, as dropping the connection without
  // Close() sends no close frame.
  const std::vector<Case> cases = {
      {"unmasked", clientFrame(0x81, "hi", false), closeWith(1002)},
      {"reserved data opcode", clientFrame(0x83, "x"), closeWith(1002)},
      {"reserved control opcode", clientFrame(0x8B, ""), closeWith(1002)},
      {"reserved bit", clientFrame(0xC1, "x"), closeWith(1002)},
      {"oversized ping", clientFrame(0x89, std::string(126, 'p')), closeWith(1002)},
      {"fragmented ping", clientFrame(0x09, "p"), closeWith(1002)},
      {"continuation without start", clientFrame(0x80, "x"), closeWith(1002)},
      {"64-bit length top bit", len64TopBit, closeWith(1002)},
      {"close code 999", clientFrame(0x88, closePayload(999)), closeWith(1002)},
      {"close code 1005", clientFrame(0x88, closePayload(1005)), closeWith(1002)},
      {"close one byte", clientFrame(0x88, "\x03"), closeWith(1002)},
      {"close reason not UTF-8", clientFrame(0x88, closePayload(1000) + "\xC3\x28"), closeWith(1007)},
      {"well-formed close", clientFrame(0x88, closePayload(1001) + "bye"), {}},
      {"empty close", clientFrame(0x88, ""), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    send(c.bytes);
    EXPECT_EQ(conn_->Receive().second, kettrin::EOF_());
    EXPECT_EQ(serverFrames(), c.want);
  }
}

TEST_F(ConnTest, NewMessageInsideFragmentedMessageIsProtocolError) {
  // The first frame lacks FIN, so a message is still open when a new text frame arrives where only
  // a continuation may follow.
  send(clientFrame(0x01, "a") + text("b"));
  EXPECT_EQ(conn_->Receive().first, "a");
  EXPECT_EQ(conn_->Receive().second, kettrin::EOF_());
  EXPECT_EQ(serverFrames(), (std::vector<serverFrame>{{kOpClose, closePayload(1002)}}));
}

// The limit is checked on the declared length: a refused frame is sent as its header alone,
// so a receive that waited for the payload would never return.
TEST_F(ConnTest, PayloadLimit) {
  struct Case {
    int64_t limit;
    uint64_t size;
    bool delivered;
  };
  // The limit itself is still allowed, a negative limit refuses even an empty payload, and 0
  // stands for the default.
  const Case cases[] = {
      {16, 16, true},
      {16, 17, false},
      {-1, 0, false},
      {-1, 5, false},
      {0, uint64_t(kDefaultMaxPayloadBytes), true},
      {0, uint64_t(kDefaultMaxPayloadBytes) + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " " << c.size);
    TearDown();
    SetUp();
    conn_->SetMaxPayloadBytes(c.limit);
    std::thread writer;
    if (c.delivered) {
      writer = std::thread([this, &c] { send(clientFrame(0x82, std::string(c.size, 'x'))); });
    } else {
      std::string header;
      appendFrameHeader(&header, kOpBinary, true, c.size);
      // Sets the mask flag by hand; the four letters sent after the header serve as the key.
      header[1] = static_cast<char>(header[1] | 0x80);
      send(header + "mask");
    }
    auto [got, err] = conn_->Receive();
    if (writer.joinable()) writer.join();
    if (c.delivered) {
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(got.size(), c.size);
    } else {
      EXPECT_EQ(err.Text(), kErrPayloadTooLarge);
      // The failure is kept: the unread payload makes the stream unusable, so later receives
      // return the same error.
      EXPECT_EQ(conn_->Receive().second.Text(), kErrPayloadTooLarge);
      // Refusing a frame writes nothing by itself; the single close frame with 1000 comes from
      // this call.
      conn_->Close();
      EXPECT_EQ(serverFrames(), (std::vector<serverFrame>{{kOpClose, closePayload(1000)}}));
    }
  }
}

TEST_F(ConnTest, CloseSendsOneNormalCloseAndStopsSends) {
  EXPECT_FALSE(conn_->SendText("hello"));
  // 70000 is above 65535 and so uses the eight-byte length form.
  EXPECT_FALSE(conn_->SendBinary(std::string(70000, 'b')));
  EXPECT_FALSE(conn_->Close());
  conn_->Close();
  // An Error converts to true when it holds a failure. The late text must fail and must also be
  // absent from the frames below.
  EXPECT_TRUE(conn_->SendText("late"));
  EXPECT_TRUE(conn_->Receive().second);
  EXPECT_EQ(serverFrames(), (std::vector<serverFrame>{{kOpText, "hello"},
                                                      {kOpBinary, std::string(70000, 'b')},
                                                      {kOpClose, closePayload(1000)}}));
}

TEST_F(ConnTest, PeerGoneIsEndOfStream) {
  send(clientFrame(0x81, "partial"));
  // Closes only the client's sending side; the complete frame already sent is still delivered
  // before EOF.
  client_->ShutdownWrite();
  EXPECT_EQ(conn_->Receive().first, "partial");
  EXPECT_EQ(conn_->Receive().second, kettrin::EOF_());
  // And in the middle of a frame.
  TearDown();
  SetUp();
  // Two header bytes, four key bytes and two of the seven payload bytes: the stream ends inside
  // the payload, and the receive reports EOF.
  send(clientFrame(0x81, "partial").substr(0, 8));
  client_->ShutdownWrite();
  EXPECT_EQ(conn_->Receive().second, kettrin::EOF_());
}

}  // namespace
}  // namespace platform::websocket
