// The ceiling for the HTTP server benchmark: a bare Beast server on the same
// layout as ours (one io_context per core, round-robin accept, one stackful
// coroutine per connection) answering GET with the health check's JSON.
// No router, no hooks, no app: what the server could do at best here.
//
//   http_ceiling PORT
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

const std::string kBody = R"({"message":"API is healthy.","code":200,"data":{}})";

// buf outlives each request, so bytes read past one request stay buffered for the next one on the
// connection.
void Session(tcp::socket socket, net::yield_context yield) {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> req;
    http::async_read(socket, buf, req, yield[ec]);
    // Any read error, including the peer closing, ends the session.
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    // The client's keep-alive choice is mirrored: an HTTP/1.0 request without the header gets one
    // answer and the loop ends.
    res.keep_alive(req.keep_alive());
    res.body() = kBody;
    res.prepare_payload();
    http::async_write(socket, res, yield[ec]);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_ceiling PORT\n");
    return 2;
  }
  // hardware_concurrency may return 0; max keeps at least one loop.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<net::io_context>> loops;
  // A concurrency hint of 1 matches the one thread that runs each loop.
  for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<net::io_context>(1));
  tcp::acceptor acceptor(*loops[0], tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(std::atoi(argv[1]))));
  net::signal_set signals(*loops[0], SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    for (auto& l : loops) l->stop();
  });
  size_t next = 0;
  // Each completion re-arms accept; next is touched only from loop 0's thread. With 4 loops,
  // connections go to 0, 1, 2, 3, 0, and so on.
  std::function<void()> accept = [&] {
    net::io_context& target = *loops[next++ % loops.size()];
    // Accepting onto target binds the new socket to that loop, so its coroutine's I/O runs on that
    // loop's thread.
    acceptor.async_accept(target, [&, &target = target](boost::system::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        net::spawn(
            target, [s = std::move(s)](net::yield_context y) mutable { Session(std::move(s), y); },
            [](std::exception_ptr e) {
              if (e) std::rethrow_exception(e);
            });
      }
      accept();
    });
  };
  accept();
  // Loops 1 to n-1 start with no work, so the guards keep their run() from returning at once; loop
  // 0 already holds the accept and the signal wait.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (unsigned i = 1; i < n; ++i) guards.emplace_back(loops[i]->get_executor());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&, i] { loops[i]->run(); });
  loops[0]->run();
  // Once loop 0 returns, the guarded loops would run forever unless stopped here, and the joins
  // would never finish.
  for (auto& l : loops) l->stop();
  for (auto& t : threads) t.join();
  return 0;
}
