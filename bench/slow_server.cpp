// A server built from our HTTP server and router only, for the bench of
// waiting handlers: GET /fast answers at once, GET /slow waits two seconds
// through the handler wait interface (http::SleepFor) before answering.
// Not part of the product: the route exists only in this program.
//
//   slow_server PORT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tw/tools/http/listener.h"
#include "tw/tools/http/server.h"
#include "tw/tools/http/waiter.h"
#include "tw/tools/router/router.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: slow_server PORT\n");
    return 2;
  }
  tw::router::Router<tw::router::Event> router;
  router.GET("/fast", [](tw::router::Event& e) { return e.JSONText(200, R"({"ok":true})"); });
  router.GET("/slow", [](tw::router::Event& e) -> tw::Result<> {
    tw::http::SleepFor(*e.request, 2s);
    return e.JSONText(200, R"({"slow":true})");
  });
  auto mux = router.BuildMux();
  if (!mux) {
    std::fprintf(stderr, "slow_server: %s\n", mux.error().message().c_str());
    return 1;
  }
  auto listener = tw::http::Listener::Listen(std::string("127.0.0.1:") + argv[1]);
  if (!listener) {
    std::fprintf(stderr, "slow_server: %s\n", listener.error().message().c_str());
    return 1;
  }
  tw::http::Server server;
  server.SetHandler(std::move(*mux));
  auto served = server.Serve(std::move(*listener));
  if (!served) {
    std::fprintf(stderr, "slow_server: %s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
