/*
 * Tests the body-limit middleware end to end: each router is served by a real HTTP server on a
 * loopback port, and raw request text goes over an HttpConn, so headers can declare lengths the
 * body never delivers. Answers runs a table of requests through group, route and per-request
 * limits, checking the status, the 413 body and whether the server closed the connection.
 * LargeUploadStaysOutOfMemory measures memory inside the handler while a 40 MiB upload is read,
 * then sends the same body to a route with the default limit.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "e2e/http_client.h"
#include "tw/apis/body_limit.h"
#include "tw/tools/http/server.h"
#include "tw/tools/json/json.h"

using namespace tw;
using namespace tw::apis;
using kf::e2e::HttpConn;
using namespace std::chrono_literals;

namespace {

// A real server on a loopback port serving `router`.
struct Running {
  // The serving thread captures this, so a Running must stay where it was built until it is
  // destroyed.
  explicit Running(Router& router) {
    http::ServerConfig cfg;
    cfg.threads = 2;
    server = std::make_unique<http::Server>(cfg);
    auto mux = router.BuildMux();
    EXPECT_TRUE(mux);
    server->SetHandler(*mux);
    auto l = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
    // Serve blocks, so it runs on its own thread with the listener moved in, and its result is
    // dropped.
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  }
  ~Running() {
    // Shutdown comes before join so that Serve can return and the join can finish.
    server->Shutdown(1s);
    thread.join();
  }
  std::unique_ptr<http::Server> server;
  std::thread thread;
  int port = 0;
};

// Binds the whole body and echoes it, so a 200 shows the body was accepted under the route's
// limit, and a refusal comes back as the error from BindBody.
Result<> BindAndEcho(RequestEvent& e) {
  boost::json::object dst;
  if (auto r = e.BindBody(dst); !r) return r;
  return e.JSON(200, dst);
}

std::string Post(std::string_view path, std::string_view contentType, const std::string& body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", path,
                     contentType, body.size(), body);
}

std::string Chunked(std::string_view path, const std::vector<std::string>& chunks, bool last) {
  std::string out = fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n",
                                path);
  // Each chunk is prefixed with its size in hex, so an 800-byte chunk is written as 320; leaving
  // out the zero-length chunk keeps the body open.
  for (const auto& c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  if (last) out += "0\r\n\r\n";
  return out;
}

// The resident memory of this process.
int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  // The second field of statm is the resident page count, so 1000 pages of 4096 bytes give 4096000
  // bytes.
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Heap bytes in use (every arena, mapped chunks included): unlike the
// resident size, not moved by the system reclaiming pages of a busy machine.
int64_t HeapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  // uordblks counts bytes in use in the arenas and hblkhd bytes in mmapped chunks; their sum
  // counts a buffer wherever malloc placed it.
  return int64_t(mi.uordblks + mi.hblkhd);
}

}  // namespace

TEST(BodyLimit, Answers) {
  Router r;
  // This 1024-byte group limit applies to each route unless the route binds its own or unbinds
  // kBodyLimitId.
  r.Bind(BodyLimit(1024));
  r.POST("/bind", BindAndEcho);
  r.POST("/raised", BindAndEcho).Bind(BodyLimit(4096));
  // Sets a 10-byte limit for this request before passing it on; the test expects it to win over
  // the group's 1024, so the 18-byte body of its case gets a 413.
  r.POST("/lowered", BindAndEcho).Bind(Handler{[](RequestEvent& e) -> Result<> {
                                                 if (auto l = SetBodyLimit(e, 10); !l) return l;
                                                 return e.Next();
                                               },
                                               "perRequestLimit", -980});
  r.POST("/none", BindAndEcho).Unbind({kBodyLimitId});
  Running s(r);

  // 2008 bytes of JSON: over the group's 1024 but under the 4096 of /raised.
  const std::string json2k = R"({"a":")" + std::string(2000, 'x') + R"("})";
  struct C {
    std::string name, request;
    int status;
    bool closes;
  };
  // The two cases that never finish their body expect a 413 and a closed connection: 50000000
  // declared bytes are refused from the header alone, and two 800-byte chunks reach 1600 before
  // the missing end.
  const std::vector<C> cases = {
      {"small body", Post("/bind", "application/json", R"({"a":1})"), 200, false},
      {"declared length over the limit, body never sent",
       "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 50000000\r\n\r\n{", 413, true},
      {"chunked body crossing the limit, end never sent",
       Chunked("/bind", {std::string(800, ' '), std::string(800, ' ')}, false), 413, true},
      {"route raises the limit", Post("/raised", "application/json", json2k), 200, false},
      {"route raises the limit, chunked", Chunked("/raised", {json2k}, true), 200, false},
      {"later middleware lowers the limit", Post("/lowered", "application/json", R"({"a":"0123456789"})"), 413, false},
      {"route without a limit", Post("/none", "application/json", json2k), 200, false},
      {"multipart over the limit",
       Post("/bind", "multipart/form-data; boundary=b",
            "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n" + std::string(2000, 'f') +
                "\r\n--b--\r\n"),
       413, false},
      {"malformed multipart", Post("/raised", "multipart/form-data; boundary=b", "--b\r\nno header end"), 400, false},
  };
  for (const auto& c : cases) {
    // Each case opens its own connection, since some cases leave theirs closed.
    HttpConn conn(s.port);
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    auto resp = conn.Read();
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->status, c.status) << c.name << ": " << resp->body;
    if (c.status == 413) {
      EXPECT_EQ(resp->body, R"({"data":{},"message":"Request entity too large.","status":413})") << c.name;
    }
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
    }
  }
}

// A 40 MiB upload to a route with a raised limit streams through: the file
// lands in a temporary file and the process does not grow by its size.
TEST(BodyLimit, LargeUploadStaysOutOfMemory) {
  // 41943040 bytes, under the 64 MiB bound on /upload; the last request expects the default limit
  // to refuse it.
  constexpr size_t kSize = size_t(40) << 20;
  Router r;
  r.Bind(BodyLimit(kDefaultMaxBodySize));
  r.POST("/default", BindAndEcho);
  r.POST("/upload", [](RequestEvent& e) -> Result<> {
     // The figures bracket FindUploadedFiles, the call that reads the upload; the server runs in
     // this same process, so its growth is measured here and sent back in the answer.
     int64_t before = ResidentBytes(), heapBefore = HeapInUse();
     auto files = e.FindUploadedFiles("file");
     if (!files) return Fail(files.error());
     int64_t after = ResidentBytes(), heapAfter = HeapInUse();
     auto form = e.Form();
     return e.JSON(200, {{"size", (*files)[0]->Size},
                         {"onDisk", !(*form)->files["file"][0]->InMemory()},
                         {"grew", after - before},
                         {"heapGrew", heapAfter - heapBefore}});
   }).Bind(BodyLimit(int64_t(64) << 20));
  Running s(r);

  std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  body.append(kSize, 'u');
  body += "\r\n--b--\r\n";
  {
    // Kept until the answer is in, so that the client's copy does not
    // change the figures the handler measures.
    const std::string request = Post("/upload", "multipart/form-data; boundary=b", body);
    HttpConn conn(s.port);
    ASSERT_TRUE(conn.Send(request));
    auto resp = conn.Read();
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->status, 200) << resp->body;
    auto v = json::Parse(resp->body);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_object().at("size").as_int64(), int64_t(kSize));
    EXPECT_TRUE(v->as_object().at("onDisk").as_bool());
    // The rereadable copy keeps its first 16 MiB in memory; the rest of the
    // upload, and the file itself, are on disk.
    int64_t grew = v->as_object().at("grew").as_int64(), heapGrew = v->as_object().at("heapGrew").as_int64();
    // Limits of 30 MiB resident and 40 MiB heap growth, which a body held whole in memory would
    // exceed.
    EXPECT_LT(grew, int64_t(kSize) * 3 / 4) << "resident growth " << grew;
    EXPECT_LT(heapGrew, int64_t(kSize)) << "heap growth " << heapGrew;
    std::cout << "growth while holding a 40 MiB upload: resident " << grew / 1024 << " KiB, heap " << heapGrew / 1024
              << " KiB\n";
  }
  // The default limit refuses the same body at once.
  HttpConn conn(s.port);
  // Only the first 200 bytes are sent, so a 413 here can come only from the declared
  // Content-Length.
  ASSERT_TRUE(conn.Send(Post("/default", "multipart/form-data; boundary=b", body).substr(0, 200)));
  auto resp = conn.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 413);
}
