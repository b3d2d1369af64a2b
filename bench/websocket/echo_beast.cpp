// The peer: the same echo server on Boost.Beast's WebSocket stream, one io_context per
// thread like the server under test.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Echoes one connection until an operation on it throws. With use_awaitable a failed accept, read
// or write arrives as an exception, a close by the client included, so the catch is the normal way
// out and the stream closes its socket as the coroutine ends.
asio::awaitable<void> session(tcp::socket s) {
  beast::websocket::stream<tcp::socket> ws(std::move(s));
  ws.read_message_max(32u << 20);
  try {
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buf;
    for (;;) {
      co_await ws.async_read(buf, asio::use_awaitable);
      // The reply goes out as binary even when the message came in as text.
      ws.binary(true);
      co_await ws.async_write(buf.data(), asio::use_awaitable);
      // async_read appends to buf, so without this the next echo would repeat the earlier
      // messages.
      buf.consume(buf.size());
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::vector<asio::io_context*> loops) {
  size_t next = 0;
  for (;;) {
    // Round robin: with two loops, connections go to 0, 1, 0, 1. The accepted socket is bound to
    // ioc, so its session runs on that loop's thread.
    auto& ioc = *loops[next++ % loops.size()];
    tcp::socket s = co_await acceptor.async_accept(ioc, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(ioc, session(std::move(s)), asio::detached);
  }
}

int main(int argc, char** argv) {
  const unsigned short port = static_cast<unsigned short>(argc > 1 ? std::stoi(argv[1]) : 9002);
  const int threads = argc > 2 ? std::stoi(argv[2]) : 1;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::vector<asio::io_context*> loops;
  for (int i = 0; i < threads; i++) {
    ctxs.push_back(std::make_unique<asio::io_context>(1));
    loops.push_back(ctxs.back().get());
  }
  tcp::acceptor acceptor(*loops[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(*loops[0], acceptLoop(acceptor, loops), asio::detached);
  std::vector<std::thread> ts;
  for (int i = 1; i < threads; i++) ts.emplace_back([l = loops[i]] {
    // A loop without connections has no work, and run() would return at once; loop 0 has the
    // pending accept instead.
    auto guard = asio::make_work_guard(*l);
    l->run();
  });
  loops[0]->run();
  for (auto& t : ts) t.join();
}
