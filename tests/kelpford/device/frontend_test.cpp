/*
 * Tests FrontendHandler wrapped around a static handler for a dist folder. While no built app is
 * there, "/" and unknown paths get the placeholder page with status 200, "no-store" and an HTML
 * content type, whether or not index fallback is on. Files that already exist are served as they
 * are. Once index.html exists, HasFrontend turns true and the static handler's normal results
 * apply, fallback and 404 included.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "kelpford/device/frontend.h"
#include "temp_dir.h"
#include "tw/tools/router/recorder.h"
#include "tw/tools/router/static.h"

using namespace kelpford::device;
using kelpford::device::testing::TempDir;
using tw::router::testing::MakeRequest;
using tw::router::testing::Recorder;
namespace fs = std::filesystem;

namespace {

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds a new router for each request, so every call sees the folder's current contents, such as
// logo.svg written after the first checks.
Recorder Get(const fs::path& publicDir, bool indexFallback, const std::string& target) {
  tw::apis::Router r;
  r.GET("/{path...}", FrontendHandler(publicDir.string(), tw::router::Static<tw::apis::RequestEvent>(
                                                              tw::router::DirFS(publicDir.string()), indexFallback)));
  auto h = r.BuildMux();
  EXPECT_TRUE(h);
  Recorder rec;
  auto req = MakeRequest("GET", target);
  (*h)(req, rec);
  return rec;
}

}  // namespace

TEST(Frontend, PlaceholderUntilTheAppIsBuilt) {
  TempDir dir;
  const fs::path dist = dir.path / "dist";
  struct C {
    bool folderExists;
    std::string target;
  };
  // Cases run in order. The first two run with no dist folder; once the third case creates it, the
  // folder stays for the fourth.
  for (const auto& c : std::vector<C>{{false, "/"}, {false, "/some/page"}, {true, "/"}, {true, "/missing.js"}}) {
    if (c.folderExists) fs::create_directories(dist);
    for (bool fallback : {true, false}) {
      auto rec = Get(dist, fallback, c.target);
      EXPECT_EQ(rec.status, 200) << c.target;
      EXPECT_EQ(rec.body, PlaceholderPage()) << c.target;
      EXPECT_EQ(rec.header.Get("Cache-Control"), "no-store");
      EXPECT_EQ(rec.header.Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
  // An empty dist folder still counts as having no frontend.
  EXPECT_FALSE(HasFrontend(dist.string()));

  // Files that are there already are served.
  Put(dist / "logo.svg", "<svg/>");
  auto logo = Get(dist, true, "/logo.svg");
  EXPECT_EQ(logo.body, "<svg/>");
  // A real file gets no Cache-Control header, unlike the placeholder's no-store.
  EXPECT_EQ(logo.header.Get("Cache-Control"), "");

  const std::string_view page = PlaceholderPage();
  // Only fragments of the placeholder are checked: language, charset, title, the state marker,
  // both text lines and the colour and dark-scheme styles.
  for (auto part : {"<html lang=\"en\">", "<meta charset=\"utf-8\">", "<title>No app here yet</title>",
                    "data-state=\"no-app\"", "The backend is online, but there's no app here yet",
                    "Once the app is built into the <code>dist</code> folder next to the backend, it appears at this "
                    "address.",
                    "max-width: 32rem", "#f6f6f4", "#161615", "prefers-color-scheme: dark"}) {
    EXPECT_NE(page.find(part), std::string_view::npos) << part;
  }
}

TEST(Frontend, TheBuiltAppReplacesThePlaceholder) {
  TempDir dir;
  const fs::path dist = dir.path / "dist";
  Put(dist / "index.html", "<h1>app</h1>");
  Put(dist / "assets" / "app.js", "js");
  EXPECT_TRUE(HasFrontend(dist.string()));

  struct C {
    bool fallback;
    std::string target;
    int status;
    std::string body;
  };
  // With fallback on, an unknown path gets index.html. With fallback off, the same path gets a 404
  // whose body contains "File not found.". Percent-encoded ".." segments also end in a 404 rather
  // than a file outside dist.
  for (const auto& c : std::vector<C>{
           {true, "/", 200, "<h1>app</h1>"},
           {true, "/assets/app.js", 200, "js"},
           {true, "/settings/profile", 200, "<h1>app</h1>"},
           {false, "/settings/profile", 404, ""},
           {false, "/%2e%2e/%2e%2e/etc/passwd", 404, ""},
       }) {
    auto rec = Get(dist, c.fallback, c.target);
    EXPECT_EQ(rec.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(rec.body, c.body) << c.target;
    }
    if (c.status == 404) {
      EXPECT_NE(rec.body.find("File not found."), std::string::npos) << rec.body;
    }
    // No response from a built app carries Cache-Control, the 404s included.
    EXPECT_EQ(rec.header.Get("Cache-Control"), "") << c.target;
  }
}
