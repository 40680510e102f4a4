// The local share of `kelpford serve`: the data folder (lock, .gitignore,
// device.json), the start message, the frontend or its placeholder page.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http_client.h"
#include "run.h"

using namespace kf::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A `kelpford serve` in its own working folder, ended by SIGKILL unless a
// test ends it first.
struct Server {
  TempFolder cwd;
  int port = FreePort();
  Child child;

  explicit Server(std::vector<std::string> extra = {}, std::string host = "127.0.0.1") {
    std::vector<std::string> args{"serve", "--http", host + ":" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    Start(args);
  }
  void Start(const std::vector<std::string>& args) {
    child = StartKelpford(args, cwd.path);
    // Start-up runs the migrations of a fresh data folder first; the start
    // message comes once the listener is bound.
    for (int i = 0; i < 1200 && Slurp(child.Out()).find("Serving on this device") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Server() {
    if (child.pid > 0) {
      kill(child.pid, SIGKILL);
      WaitKelpford(child, 10s);
    }
  }
  fs::path Data() const { return cwd.path / ".kelpford" / "data"; }

  HttpResponse Get(const std::string& target) const {
    HttpConn conn(port);
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(conn.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = conn.Read();
    EXPECT_TRUE(r) << target;
    return r ? *r : HttpResponse{};
  }
};

}  // namespace

TEST(LocalShare, PlaceholderThenTheBuiltAppWithIndexFallback) {
  Server s;
  EXPECT_EQ(Slurp(s.child.Out()), "Serving on this device: http://127.0.0.1:" + std::to_string(s.port) + "\n");
  EXPECT_EQ(Slurp(s.Data() / ".gitignore"),
            "# This backend's data: database, files, backups, this device's link. Never commit it.\n*\n");

  // No dist yet: every frontend path shows the placeholder, never cached.
  for (const char* target : {"/", "/index.html", "/some/page"}) {
    auto r = s.Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Header("cache-control"), "no-store") << target;
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8") << target;
    EXPECT_NE(r.body.find("data-state=\"no-app\""), std::string::npos) << target;
  }
  // The API keeps its own answers.
  EXPECT_EQ(s.Get("/api/health").status, 200);

  // The app is built into dist while the server runs.
  Put(s.cwd.path / "dist" / "index.html", "<!doctype html><h1>notes</h1>");
  Put(s.cwd.path / "dist" / "assets" / "app.css", "h1{}");
  Put(s.cwd.path / "secret.txt", "TOP-SECRET");
  struct C {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  for (const auto& c : std::vector<C>{
           {"/", 200, "<!doctype html><h1>notes</h1>", "text/html; charset=utf-8"},
           {"/assets/app.css", 200, "h1{}", "text/css; charset=utf-8"},
           {"/notes/42/edit", 200, "<!doctype html><h1>notes</h1>", "text/html; charset=utf-8"},
           {"/assets", 301, "", ""},
           {"/index.html", 301, "", ""},
           // Attempts to leave dist get the app's index.html (index fallback).
           {"/%2e%2e/secret.txt", 200, "<!doctype html><h1>notes</h1>", ""},
           {"/..%2fsecret.txt", 200, "<!doctype html><h1>notes</h1>", ""},
           {"/assets/..%5c..%5csecret.txt", 200, "<!doctype html><h1>notes</h1>", ""},
       }) {
    auto r = s.Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(r.Header("content-type"), c.type) << c.target;
    }
    EXPECT_EQ(r.Header("cache-control"), "") << c.target;
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << c.target;
  }
}

TEST(LocalShare, WithoutIndexFallbackMissingFilesAre404) {
  Server s({"--indexFallback=false"});
  Put(s.cwd.path / "dist" / "index.html", "app");
  Put(s.cwd.path / "secret.txt", "TOP-SECRET");
  for (const char* target : {"/missing", "/%2e%2e/secret.txt", "/..%2fsecret.txt"}) {
    auto r = s.Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_NE(r.body.find("File not found."), std::string::npos) << target;
  }
  EXPECT_EQ(s.Get("/").body, "app");
}

TEST(LocalShare, OneServerPerDataFolderAndACleanInterrupt) {
  Server s({}, "0.0.0.0");
  const std::string local = "http://127.0.0.1:" + std::to_string(s.port);
  EXPECT_EQ(Slurp(s.Data() / "device.json"), "{\n  \"local\": \"" + local + "\"\n}\n");

  // A second serve of the same folder (on another port) is refused.
  auto second = RunKelpford({"serve", "--http", "127.0.0.1:" + std::to_string(FreePort())}, s.cwd.path);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another kelpford is already serving this data dir\n"), std::string::npos)
      << second.err;
  EXPECT_NE(second.out.find("Stop the kelpford that serves this folder first"), std::string::npos) << second.out;
  EXPECT_EQ(s.Get("/api/health").status, 200);

  // Ctrl+C ends the first one with status 0 and lets the folder go.
  ASSERT_EQ(kill(s.child.pid, SIGINT), 0);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitKelpford(s.child, 10s), 0) << Slurp(s.child.Err());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  RecordProperty("interrupt_ms", std::to_string(took.count()));
  int fd = open((s.Data() / ".kelpford.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST(LocalShare, ACorruptDeviceFileStopsTheStartAndStaysAsItIs) {
  TempFolder cwd;
  fs::path data = cwd.path / ".kelpford" / "data";
  Put(data / "device.json", "{\"local\": ");
  auto r = RunKelpford({"serve", "--http", "127.0.0.1:" + std::to_string(FreePort())}, cwd.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("reading device.json: "), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(data / "device.json"), "{\"local\": ");
}
