/*
 * Drives the HTTP server with raw requests over loopback sockets. Running starts a two-thread
 * Server on a port the system picks and keeps what Serve returned. Routes is one handler whose
 * path picks a behaviour: streaming, throwing, echoing method, query and body, ignoring the body,
 * offloading to a blocking pool, a wakeable sleep, or writing the status twice. Answers checks
 * status, body, and whether the connection stays usable for a second request. Other tests cover
 * 100-continue, pipelining, large unread bodies, shutdown and listener addresses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "e2e/http_client.h"
#include "tw/tools/http/server.h"
#include "tw/tools/http/waiter.h"

using namespace tw;
using namespace tw::http;
using kf::e2e::HttpConn;
using namespace std::chrono_literals;

namespace {

// A real server on a loopback port, serving on its own thread.
struct Running {
  explicit Running(Handler h, ServerConfig cfg = {}) {
    // The thread count is set to 2 whatever config is passed in.
    cfg.threads = 2;
    server = std::make_unique<Server>(std::move(cfg));
    server->SetHandler(std::move(h));
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
    // `served` is written on the server thread and read only after Stop joins it, so the join
    // orders the write before the read.
    thread = std::thread([this, l = std::move(*l)]() mutable { served = server->Serve(std::move(l)); });
  }
  ~Running() { Stop(); }
  void Stop() {
    if (!thread.joinable()) return;
    server->Shutdown(1s);
    thread.join();
  }
  std::unique_ptr<Server> server;
  std::thread thread;
  Result<> served = Ok();
  int port = 0;
};

void Routes(Request& req, ResponseWriter& w) {
  if (req.path == "/stream") {
    (void)w.Write("first,");
    (void)w.Flush();
    (void)w.Write("second");
  } else if (req.path == "/throw") {
    (void)w.Write("partial body that is dropped");
    // The exception after a partial body makes the server answer 500 "Internal Server Error" and
    // close, discarding what was written.
    throw std::runtime_error("handler failed");
  } else if (req.path == "/echo") {
    w.Header().Set("Content-Type", "text/plain");
    // Reading fails when the body goes over maxBodyBytes or ends early, and the failure text
    // becomes a 400 body.
    auto body = ReadAll(req.body.get());
    if (!body) {
      w.WriteHeader(400);
      (void)w.Write(body.error().message());
      return;
    }
    (void)w.Write(req.method + " " + req.rawQuery + " " + *body);
  } else if (req.path == "/ignore") {
    (void)w.Write("ignored");
  } else if (req.path == "/blocking") {
    auto here = std::this_thread::get_id();
    std::thread::id there;
    // "offloaded" is written only if the lambda ran on a different, real thread and finished
    // before RunBlocking returned.
    RunBlocking(req, [&] { there = std::this_thread::get_id(); });
    (void)w.Write(there != here && there != std::thread::id() ? "offloaded" : "inline");
  } else if (req.path == "/sleep") {
    (void)w.Write(SleepFor(req, 10ms) ? "slept" : "woken");
  } else if (req.path == "/created") {
    w.WriteHeader(201);
    w.WriteHeader(500);  // only the first status counts
  } else {
    w.WriteHeader(404);
  }
}

}  // namespace

TEST(Server, Answers) {
  ServerConfig cfg;
  // With a 64-byte limit, Content-Length 100 is refused up front with 413. The 70-byte chunk is
  // caught while reading and gives 400.
  cfg.maxBodyBytes = 64;
  Running s(Routes, cfg);

  struct C {
    std::string name, request;
    int status;
    std::string body;
    bool closes;
    bool halfClose = false;  // the client stops sending after the request
  };
  // The chunk size line is hex, so "46" announces the 70 bytes that follow.
  const std::string chunk70 = "46\r\n" + std::string(70, 'c') + "\r\n";
  const std::vector<C> cases = {
      {"streamed in chunks", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", 200, "first,second", false},
      {"exception is a 500", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500, "Internal Server Error", true},
      {"body and query", "POST /echo?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200,
       "POST a=1 hello", false},
      {"chunked body", "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "PUT  abcde", false},
      {"body over the limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", 413,
       "413 Request Entity Too Large", true},
      {"blocking pool", "GET /blocking HTTP/1.1\r\nHost: x\r\n\r\n", 200, "offloaded", false},
      {"timer wait", "GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n", 200, "slept", false},
      {"first status wins", "GET /created HTTP/1.1\r\nHost: x\r\n\r\n", 201, "", false},
      {"HTTP/1.0 closes", "GET /echo HTTP/1.0\r\n\r\n", 200, "GET  ", true},
      {"truncated chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 400,
       "http: unexpected end of the request body", true, true},
      {"chunked body over the limit", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk70,
       400, "http: request body too large", true},
      {"small unread body is skipped", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 200,
       "ignored", false},
      {"unread chunked body is skipped",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "ignored",
       false},
      {"unread body of a 100-continue request closes",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", 200, "ignored", true},
  };
  for (const auto& c : cases) {
    HttpConn conn(s.port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    // Half-closing lets the server see the end of input after "ab" instead of waiting for the
    // remaining chunk bytes.
    if (c.halfClose) conn.ShutdownWrite();
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
    } else {
      // A second request on the same socket shows the connection was kept alive.
      ASSERT_TRUE(conn.Send("GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n")) << c.name;
      auto again = conn.Read();
      ASSERT_TRUE(again) << c.name << ": the connection should stay open";
      EXPECT_EQ(again->body, "slept");
    }
  }
}

TEST(Server, ExpectContinue) {
  Running s(Routes);
  HttpConn conn(s.port);
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 answer has no body, so only its head is read; the body is sent after it.
  auto interim = conn.Read(/*head=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send("ok"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST  ok");
}

// Pipelined requests with bodies: each body is read (or skipped) before the
// next request is parsed.
TEST(Server, PipelinedBodies) {
  Running s(Routes);
  HttpConn conn(s.port);
  // The second request declares 5 body bytes, "GET /", which must be skipped, or they would be
  // parsed as the start of the next request.
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                        "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nGET /"
                        "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"));
  for (std::string want : {"POST  abc", "ignored", "PUT  hi"}) {
    auto r = conn.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
}

// A body too large to skip is not waited for: the answer comes, then the
// connection closes.
TEST(Server, LargeUnreadBodyCloses) {
  Running s(Routes);
  HttpConn conn(s.port);
  // Only "some" of the declared 1,000,000 bytes is sent. The server answers, marks the connection
  // "close" and does not wait for the rest.
  ASSERT_TRUE(conn.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nsome"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(conn.ClosedByPeer());
}

TEST(Server, ShutdownEndsWaitingRequestsAndIdleConnections) {
  std::atomic<int> woken{0};
  Running s([&](Request& req, ResponseWriter& w) {
    // Shutdown wakes the hour-long sleep early, so SleepFor returns false and `woken` becomes 1.
    if (!SleepFor(req, 1h)) ++woken;  // a long-lived request, like a realtime stream
    (void)w.Write("bye");
  });
  HttpConn waiting(s.port);
  ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  HttpConn idle(s.port);
  ASSERT_TRUE(idle.ok());
  // Give the request time to reach its wait; the test holds either way.
  std::this_thread::sleep_for(50ms);
  s.Stop();
  // Serve reports success when it ends because of Shutdown.
  EXPECT_TRUE(s.served);
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_EQ(woken.load(), 1);
}

TEST(Server, ServeAfterShutdownReturnsAtOnce) {
  Server server;
  server.SetHandler([](Request&, ResponseWriter&) {});
  // A Shutdown before Serve makes the later Serve return success at once.
  server.Shutdown(0ms);
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_TRUE(server.Serve(std::move(*l)));
}

TEST(Listener, Addresses) {
  struct C {
    std::string addr;
    bool ok;
  };
  // An address needs a port, and an empty host as in ":0" is accepted. Unresolvable hosts and
  // non-numeric ports fail.
  const std::vector<C> cases = {
      {"127.0.0.1:0", true}, {"[::1]:0", true}, {":0", true},
      {"127.0.0.1", false},  {"no.such.host.invalid:0", false}, {"127.0.0.1:notaport", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(Listener::Listen(c.addr)), c.ok) << c.addr;
}
