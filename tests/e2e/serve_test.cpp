#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http_client.h"
#include "run.h"

using namespace kf::e2e;
using namespace std::chrono_literals;

namespace {

const std::string kHealth = R"({"message":"API is healthy.","code":200,"data":{}})";
const std::string kNotFound = R"({"data":{},"message":"The requested resource wasn't found.","status":404})";

std::string Get(const std::string& path, const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// One `kelpford serve` for the whole suite, in its own folder.
class Serve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    port_ = FreePort();
    child_ = new Child(StartKelpford({"serve", "--http", "127.0.0.1:" + std::to_string(port_)}, folder_->path));
    // Start-up runs the migrations of a fresh data folder first.
    WaitListening(port_);
  }
  static void TearDownTestSuite() {
    if (child_->pid > 0) {
      kill(child_->pid, SIGKILL);
      WaitKelpford(*child_, 10s);
    }
    delete child_;
    delete folder_;
  }

  static TempFolder* folder_;
  static Child* child_;
  static int port_;
};

TempFolder* Serve::folder_ = nullptr;
Child* Serve::child_ = nullptr;
int Serve::port_ = 0;

}  // namespace

TEST_F(Serve, AnswersHealthAndJSON404s) {
  struct C {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<C> cases = {
      {"GET", "/api/health", 200, kHealth},
      {"POST", "/api/health", 404, kNotFound},
      {"DELETE", "/", 404, kNotFound},
  };
  for (const auto& c : cases) {
    HttpConn conn(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(Get(c.path, c.method)));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(r->Header("content-type"), "application/json");
    EXPECT_EQ(r->Header("x-content-type-options"), "nosniff");
  }
}

TEST_F(Serve, HeadKeepAliveAndPipelining) {
  HttpConn conn(port_);
  ASSERT_TRUE(conn.ok());
  // HEAD: the headers of the GET answer, its length, no body; the next
  // answer on the same connection then starts where it should.
  ASSERT_TRUE(conn.Send(Get("/api/health", "HEAD")));
  auto head = conn.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), std::to_string(kHealth.size()));

  ASSERT_TRUE(conn.Send(Get("/api/health")));
  auto second = conn.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, kHealth);

  // Two requests sent at once are answered in order.
  ASSERT_TRUE(conn.Send(Get("/api/missing", "DELETE") + Get("/api/health")));
  auto a = conn.Read();
  auto b = conn.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, kHealth);

  // "Connection: close" is honoured after the answer.
  ASSERT_TRUE(conn.Send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto last = conn.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_TRUE(conn.ClosedByPeer());
}

TEST_F(Serve, AnswersCorsPreflights) {
  HttpConn conn(port_);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("OPTIONS /api/health HTTP/1.1\r\nHost: x\r\nOrigin: https://app.test\r\n"
                        "Access-Control-Request-Method: POST\r\n\r\n"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->Header("access-control-allow-origin"), "*");
  EXPECT_EQ(r->Header("access-control-allow-methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
}

TEST_F(Serve, ChunkedRequestBodyIsReadWhole) {
  HttpConn conn(port_);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("POST /api/things HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"
                        "5\r\n{\"a\":\r\n3\r\n12}\r\n0\r\n\r\n"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The body was consumed: the connection serves the next request.
  ASSERT_TRUE(conn.Send(Get("/api/health")));
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, kHealth);
}

TEST_F(Serve, MalformedRequestGets400) {
  HttpConn conn(port_);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("GARBAGE\r\n\r\n"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(conn.ClosedByPeer());
}

TEST_F(Serve, SecondServerOnTheSamePortFails) {
  TempFolder other;
  auto r = RunKelpford({"serve", "--http", "127.0.0.1:" + std::to_string(port_)}, other.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("listen tcp 127.0.0.1:" + std::to_string(port_)), std::string::npos) << r.err;
}

// The router's 32 MiB body limit: a larger declared body is refused before
// any of it is read; one at the limit reaches the route.
TEST_F(Serve, BodyLimit) {
  struct C {
    long long length;
    int status;
  };
  for (const auto& c : std::vector<C>{{33554433, 413}, {33554432, 404}}) {
    HttpConn conn(port_);
    ASSERT_TRUE(conn.Send("POST /api/things HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: " + std::to_string(c.length) + "\r\n\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.length;
    EXPECT_EQ(r->status, c.status) << c.length;
    if (c.status == 413) {
      EXPECT_EQ(r->body, R"({"data":{},"message":"Request entity too large.","status":413})");
      EXPECT_TRUE(conn.ClosedByPeer());
    }
  }
}

// Last in the suite: ends the shared server.
TEST_F(Serve, ZTerminateEndsCleanly) {
  // An idle keep-alive connection does not hold the shutdown up.
  HttpConn idle(port_);
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.Send(Get("/api/health")));
  ASSERT_TRUE(idle.Read());

  ASSERT_EQ(kill(child_->pid, SIGTERM), 0);
  // The server's own shutdown limit is one second; the wider bound here
  // only keeps a busy machine from failing the test.
  EXPECT_EQ(WaitKelpford(*child_, 10s), 0) << Slurp(child_->Err());
  EXPECT_TRUE(idle.ClosedByPeer());
}
