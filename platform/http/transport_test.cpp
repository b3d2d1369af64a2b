#include "platform/http/internal/transport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/internal/conn.hpp"
#include "platform/os/testing.hpp"
#include "platform/os/wait_testing.hpp"

namespace platform::http::internal {
namespace {

// A served connection over loopback, with the client's end read by a thread of its own: the
// transport's writes are run on the connection's task, and wait for room as the client
// reads.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acc(io->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acc.local_endpoint());
    tcp::socket served(io->ioc);
    acc.accept(served);
    served.non_blocking(true);
    conn = std::make_shared<ConnState>(run, io, std::move(served));
  }

  // Runs f on the connection's own task, while the client reads want bytes; returns them.
  template <class F>
  std::string onTaskReading(size_t want, F f) {
    std::string got(want, '\0');
    error_code readErr;
    auto reader = std::async(std::launch::async, [&] { asio::read(client, asio::buffer(got), readErr); });
    asio::spawn(
        io->ioc,
        [&](asio::yield_context y) {
          Task task{&y, conn.get()};
          setCurrentTask(&task);
          f(conn->transport);
          setCurrentTask(nullptr);
        },
        [](const std::exception_ptr& e) {
          if (e) std::rethrow_exception(e);
        });
    io->ioc.run();
    io->ioc.restart();
    os::testing::WaitFor(reader, "the client to read all " + std::to_string(want) + " bytes written");
    EXPECT_FALSE(readErr) << readErr.message();
    return got;
  }

  static std::string randomBytes(size_t n) {
    std::mt19937 gen(12345);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  }

  std::shared_ptr<ServeRun> run = std::make_shared<ServeRun>();
  std::shared_ptr<IoThread> io = std::make_shared<IoThread>();
  tcp::socket client{io->ioc};
  std::shared_ptr<ConnState> conn;
};

TEST_F(TransportTest, WriteAllSendsEveryBufferInOrderPastAFullSocket) {
  // Several megabytes: more than the socket holds, so the task waits for room, and more than
  // a turn, so it lets its thread go between turns.
  const std::string a = randomBytes(3 << 20), b = "between", c = randomBytes(5000);
  const std::string got = onTaskReading(a.size() + b.size() + c.size(), [&](Transport& t) {
    std::array<asio::const_buffer, 4> bufs{asio::buffer(a), asio::const_buffer(), asio::buffer(b), asio::buffer(c)};
    error_code ec;
    t.writeAll(bufs, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(t.broken());
  });
  EXPECT_TRUE(got == a + b + c);
}

TEST_F(TransportTest, ABrokenTransportWritesNothing) {
  const std::string got = onTaskReading(2, [&](Transport& t) {
    t.markBroken();
    asio::const_buffer one = asio::buffer(std::string_view("lost"));
    error_code ec;
    t.writeAll(std::span(&one, 1), ec);
    EXPECT_EQ(ec, asio::error::broken_pipe);
    // The client sees what the socket itself is given, nothing of the refused write.
    asio::write(t.socket(), asio::buffer(std::string_view("ok")));
  });
  EXPECT_EQ(got, "ok");
}

TEST_F(TransportTest, SendFileSendsTheHeadThenTheRange) {
  const std::string body = randomBytes(3 << 20);
  const auto path = std::filesystem::temp_directory_path() /
                    ("quarn_transport_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                     "_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::ofstream(path, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
  const int fd = os::testing::OpenReadFd(path.string());
  ASSERT_GE(fd, 0);
  struct Case {
    std::string head;
    int64_t offset, len;
  };
  // From the start and from within; more than a file turn, so the send goes in turns.
  const Case cases[] = {{"HTTP/1.1 200 OK\r\n\r\n", 0, static_cast<int64_t>(body.size())},
                        {"", 12345, 1 << 20},
                        {"head", 7, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " len " << c.len);
    const std::string got = onTaskReading(c.head.size() + static_cast<size_t>(c.len), [&](Transport& t) {
      Error err = t.sendFile(c.head, fd, c.offset, c.len);
      EXPECT_FALSE(err) << err;
    });
    EXPECT_TRUE(got == c.head + body.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.len)));
  }
  os::testing::CloseFd(fd);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace platform::http::internal
