/*
 * Tests the static file handler over a DirFS root. It must never serve anything outside the root,
 * whether reached by encoded dots, encoded slashes or backslashes, NUL bytes, or symlinks that
 * leave the root. It must serve files with MIME types, redirect to canonical file and directory
 * URLs, fall back to index.html when enabled, and handle HEAD, ranges and conditional headers.
 * StaticTest builds a fresh site in a random temporary directory for each test and removes it
 * afterwards. Mux mounts the handler on a GET catch-all route. The last tests cover the path and
 * type helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "recorder.h"
#include "tw/tools/router/mime.h"
#include "tw/tools/router/router.h"
#include "tw/tools/router/static.h"

using namespace tw;
using namespace tw::router;
using tw::router::testing::MakeRequest;
using tw::router::testing::Recorder;
namespace fs = std::filesystem;

namespace {

const std::string kIndex = "<!doctype html><title>app</title>";
// This text sits outside the site, so finding it in any response body means the handler escaped
// the root.
const std::string kSecret = "TOP-SECRET";
const std::string kApp = "console.log('app')";

// Creating the parent directories first lets nested files such as docs/index.html be written in
// one call.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A site folder beside a secret file that must never be served:
//   <tmp>/secret.txt
//   <tmp>/site/{index.html, app.js, docs/index.html, docs/page.html,
//               empty/, out -> ../secret.txt, outdir -> .., in -> app.js}
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps separate runs from sharing a directory.
    tmp_ = fs::temp_directory_path() / ("tw-static-" + std::to_string(rd()));
    site_ = tmp_ / "site";
    Write(tmp_ / "secret.txt", kSecret);
    Write(site_ / "index.html", kIndex);
    Write(site_ / "app.js", kApp);
    Write(site_ / "docs" / "index.html", "docs index");
    Write(site_ / "docs" / "page.html", "page");
    Write(site_ / "Style.CSS", "body{}");
    fs::create_directories(site_ / "empty");
    // "out" and "abs" reach the secret by relative and by absolute path, and "outdir" reaches the
    // site's parent; only "in" stays inside the root.
    fs::create_symlink("../secret.txt", site_ / "out");
    fs::create_symlink("..", site_ / "outdir");
    fs::create_symlink(tmp_ / "secret.txt", site_ / "abs");
    fs::create_symlink("app.js", site_ / "in");
  }
  // remove_all deletes the links themselves, without following them to their targets.
  void TearDown() override { fs::remove_all(tmp_); }

  http::Handler Mux(bool indexFallback) {
    Router<Event> r;
    // A {path...} route passes the rest of the path to the handler as the "path" value.
    r.GET("/{path...}", Static<Event>(DirFS(site_.string()), indexFallback));
    auto h = r.BuildMux();
    EXPECT_TRUE(h) << h.error().message();
    return *h;
  }

  // Extra headers are added before the handler runs, and the method defaults to GET.
  Recorder Serve(const http::Handler& h, const std::string& target, std::string method = "GET",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    Recorder rec;
    auto req = MakeRequest(std::move(method), target);
    for (auto& [k, v] : headers) req.header.Add(k, v);
    h(req, rec);
    return rec;
  }

  fs::path tmp_, site_;
};

}  // namespace

TEST_F(StaticTest, NeverServesAnythingOutsideTheRoot) {
  struct C {
    std::string target;
    int status;  // without index fallback
  };
  // Without fallback every encoded escape is a 404 "File not found."; with fallback the loop
  // expects the index page with 200 instead. Plain ".." is cleaned by the router before any route
  // runs.
  const std::vector<C> cases = {
      {"/%2e%2e/secret.txt", 404},
      {"/%2E%2E/secret.txt", 404},
      {"/..%2fsecret.txt", 404},
      {"/..%2Fsecret.txt", 404},
      {"/docs/..%2f..%2fsecret.txt", 404},
      {"/docs/%2e%2e/%2e%2e/secret.txt", 404},
      {"/..%5csecret.txt", 404},
      {"/docs%5c..%5c..%5csecret.txt", 404},
      {"/..\\secret.txt", 404},
      {"/app.js%00.html", 404},
      {"/%00", 404},
      {"/out", 404},
      {"/abs", 404},
      {"/outdir/secret.txt", 404},
      {"/outdir/site/app.js", 404},
      {"/%2fetc%2fpasswd", 404},
      {"/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404},
      // Plain ".." segments never reach the route: the router redirects
      // them to the cleaned path inside the site.
      {"/../secret.txt", 301},
      {"/docs/../../secret.txt", 301},
  };
  for (bool fallback : {false, true}) {
    auto h = Mux(fallback);
    for (const auto& c : cases) {
      auto rec = Serve(h, c.target);
      // This check holds in both modes and for every case, redirects included.
      EXPECT_EQ(rec.body.find(kSecret), std::string::npos) << c.target;
      if (c.status == 301) {
        EXPECT_EQ(rec.status, 301) << c.target;
        EXPECT_EQ(rec.header.Get("Location"), "/secret.txt") << c.target;
      } else if (fallback) {
        EXPECT_EQ(rec.status, 200) << c.target;
        EXPECT_EQ(rec.body, kIndex) << c.target;
      } else {
        EXPECT_EQ(rec.status, 404) << c.target;
        EXPECT_NE(rec.body.find("File not found."), std::string::npos) << c.target << " " << rec.body;
      }
    }
  }
}

TEST_F(StaticTest, ServesFilesRedirectsAndFallsBack) {
  struct C {
    std::string target;
    bool fallback;
    int status;
    std::string body;      // "" when not checked
    std::string location;  // for redirects
    std::string type;
  };
  // "/in" is served as octet-stream because the type comes from the requested name, which has no
  // extension, and not from the link's target. "/Style.CSS" shows extensions match
  // case-insensitively. Directory URLs gain a slash, file URLs lose one, index.html names redirect
  // to their directory, and the query survives.
  const std::vector<C> cases = {
      {"/", false, 200, kIndex, "", "text/html; charset=utf-8"},
      {"/app.js", false, 200, kApp, "", "text/javascript; charset=utf-8"},
      {"/Style.CSS", false, 200, "body{}", "", "text/css; charset=utf-8"},
      {"/in", false, 200, kApp, "", "application/octet-stream"},
      {"/docs/", false, 200, "docs index", "", "text/html; charset=utf-8"},
      {"/docs/page.html", false, 200, "page", "", "text/html; charset=utf-8"},
      {"/docs", false, 301, "", "/docs/", ""},
      {"/docs?x=1", false, 301, "", "/docs/?x=1", ""},
      {"/app.js/", false, 301, "", "/app.js", ""},
      {"/index.html", false, 301, "", "/", ""},
      {"/docs/index.html", false, 301, "", "/docs/", ""},
      {"/missing.js", false, 404, "", "", ""},
      {"/missing.js", true, 200, kIndex, "", "text/html; charset=utf-8"},
      {"/deep/route/for/spa", true, 200, kIndex, "", "text/html; charset=utf-8"},
      // A directory without index.html is not listed.
      {"/empty/", false, 404, "", "", ""},
      {"/empty/", true, 200, kIndex, "", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // A new Mux for each case, since fallback differs between cases.
    auto rec = Serve(Mux(c.fallback), c.target);
    EXPECT_EQ(rec.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(rec.body, c.body) << c.target;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(rec.header.Get("Location"), c.location) << c.target;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(rec.header.Get("Content-Type"), c.type) << c.target;
    }
  }
}

TEST_F(StaticTest, MissingRootAndMissingIndex) {
  // With fallback on but no index.html, a missing file is still a 404, and a root that does not
  // exist answers 404 as well.
  fs::remove(site_ / "index.html");
  auto rec = Serve(Mux(true), "/missing");
  EXPECT_EQ(rec.status, 404);
  Router<Event> r;
  r.GET("/{path...}", Static<Event>(DirFS((tmp_ / "nowhere").string()), true));
  auto h = r.BuildMux();
  ASSERT_TRUE(h);
  EXPECT_EQ(Serve(*h, "/").status, 404);
}

TEST_F(StaticTest, HeadRangesAndConditionalRequests) {
  auto h = Mux(false);
  const std::string size = std::to_string(kApp.size());

  auto head = Serve(h, "/app.js", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), size);
  const std::string modified(head.header.Get("Last-Modified"));
  ASSERT_FALSE(modified.empty());

  struct C {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  const std::vector<C> cases = {
      {{{"Range", "bytes=0-6"}}, 206, "console", "bytes 0-6/" + size},
      {{{"Range", "bytes=8-"}}, 206, "log('app')", "bytes 8-" + std::to_string(kApp.size() - 1) + "/" + size},
      {{{"Range", "bytes=-5"}}, 206, "app')", "bytes 13-17/" + size},
      {{{"Range", "bytes=-500"}}, 206, kApp, "bytes 0-17/" + size},
      {{{"Range", "bytes=100-"}}, 416, "", "bytes */" + size},
      {{{"Range", "bytes=0-1,4-5"}}, 200, kApp, ""},
      {{{"Range", "lines=1-2"}}, 200, kApp, ""},
      {{{"Range", "bytes=5-2"}}, 200, kApp, ""},
      {{{"Range", "bytes=0-3"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, kApp, ""},
      {{{"Range", "bytes=0-3"}, {"If-Range", modified}}, 206, "cons", "bytes 0-3/" + size},
      {{{"If-Modified-Since", modified}}, 304, "", ""},
      {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, kApp, ""},
      {{{"If-Modified-Since", "not a date"}}, 200, kApp, ""},
      {{{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412, "", ""},
      {{{"If-Unmodified-Since", modified}}, 200, kApp, ""},
  };
  for (const auto& c : cases) {
    auto rec = Serve(h, "/app.js", "GET", c.headers);
    // The label shows only the first header of a case.
    std::string label = c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(rec.status, c.status) << label;
    // The body of a 416 answer is not compared.
    if (c.status != 416) {
      EXPECT_EQ(rec.body, c.body) << label;
    }
    EXPECT_EQ(rec.header.Get("Content-Range"), c.contentRange) << label;
  }
}

TEST_F(StaticTest, LargeFilesAreStreamed) {
  // A 5 MiB file whose first and last bytes differ, so a truncated or reordered stream would show
  // up; more than one flush shows it was written in pieces.
  std::string big(5 << 20, 'x');
  big[0] = 'a';
  big.back() = 'z';
  Write(site_ / "big.bin", big);
  auto rec = Serve(Mux(false), "/big.bin");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, big);
  EXPECT_GT(rec.flushes, 1);
}

TEST(Static, SkipsTheSuccessLogEntry) {
  Event e;
  Recorder rec;
  auto req = MakeRequest("GET", "/x");
  // No route runs here, so the "path" value a {path...} route would provide is set by hand.
  req.SetPathValue("path", "x");
  ResponseWriter rw(rec);
  e.Attach(rw, req);
  (void)ServeStatic(e, DirFS("/nonexistent-root"), false);
  ASSERT_NE(e.Get(kSkipSuccessActivityLogger), nullptr);
  EXPECT_TRUE(std::any_cast<bool>(*e.Get(kSkipSuccessActivityLogger)));
}

TEST(Static, PathHelpers) {
  struct C {
    std::string in, clean;
  };
  // CleanRelativePath keeps results relative, gives "." for an empty or fully cancelled path,
  // keeps leading "..", and treats a backslash as an ordinary character.
  for (const auto& c : std::vector<C>{{"", "."},
                                      {"a/b/", "a/b"},
                                      {"a//b/./c", "a/b/c"},
                                      {"a/../../b", "../b"},
                                      {"../../x", "../../x"},
                                      {"a/b/../..", "."},
                                      {"..\\x", "..\\x"}}) {
    EXPECT_EQ(CleanRelativePath(c.in), c.clean) << c.in;
  }
  // Leading runs of slashes and backslashes collapse to one "/", so the Location always starts
  // with a single slash.
  EXPECT_EQ(SafeRedirectPath("//evil.test/x"), "/evil.test/x");
  EXPECT_EQ(SafeRedirectPath("/\\evil.test"), "/evil.test");
  EXPECT_EQ(SafeRedirectPath("\\\\evil.test"), "/evil.test");
  EXPECT_EQ(SafeRedirectPath("/docs/"), "/docs/");

  // Names accepted are relative, use forward slashes and have no empty, "." or ".." element, no
  // backslash and no NUL; "" and "." on their own are accepted.
  for (auto name : {"", ".", "a", "a/b.txt", "a.b/c"}) EXPECT_TRUE(IsSafeName(name)) << name;
  for (std::string_view name : std::vector<std::string_view>{"/a", "..", "../a", "a/../b", "a/./b", "a//b", "a\\b", "a/",
                                                              std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsSafeName(name)) << name;
  }

  // The type comes from the extension of the last path element, matched case-insensitively; a
  // missing or empty extension, or a dot only in a directory name, gives octet-stream.
  EXPECT_EQ(TypeByName("a/b/c.WOFF2"), "font/woff2");
  EXPECT_EQ(TypeByName("x.svg"), "image/svg+xml");
  EXPECT_EQ(TypeByName("noext"), "application/octet-stream");
  EXPECT_EQ(TypeByName("dir.d/noext"), "application/octet-stream");
  EXPECT_EQ(TypeByName("trailing."), "application/octet-stream");
}
