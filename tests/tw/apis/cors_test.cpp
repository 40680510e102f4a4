/*
 * Checks the CORS middleware in two ways: the two origin matchers against a table of origin and
 * pattern pairs, and a router with CORS(cfg) bound ahead of an any-method route at /x. Each answer
 * case sets AllowOrigins, optionally an Origin header and always an Access-Control-Request-Headers
 * value. It then checks the status, the echoed allow-origin, whether the methods header was sent
 * and the first Vary value.
 */
#include <gtest/gtest.h>

#include "tw/apis/cors.h"
#include "tw/tools/router/recorder.h"

using namespace tw;
using namespace tw::apis;
using tw::router::testing::MakeRequest;
using tw::router::testing::Recorder;

TEST(Cors, OriginMatching) {
  // labels is the expected result of MatchOriginLabels and glob that of MatchGlob; the cases show
  // "*" standing for exactly one label in the label matcher but for several in the glob, and "?"
  // being a one-character wildcard only for the glob.
  struct C {
    std::string origin, pattern;
    bool labels, glob;
  };
  const std::vector<C> cases = {
      {"https://a.example.com", "https://*.example.com", true, true},
      {"https://a.b.example.com", "https://*.example.com", false, true},
      {"http://a.example.com", "https://*.example.com", false, false},
      {"https://example.com", "https://*.example.com", false, false},
      {"https://app.test", "https://app.test", true, true},
      {"https://app1.test", "https://app?.test", false, true},
      {"https://app12.test", "https://app?.test", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchOriginLabels(c.origin, c.pattern), c.labels) << c.origin << " ~ " << c.pattern;
    EXPECT_EQ(MatchGlob(c.origin, c.pattern), c.glob) << c.origin << " ~ " << c.pattern;
  }
}

TEST(Cors, Answers) {
  struct C {
    std::string name;
    std::vector<std::string> allow;
    std::string method, origin;
    int status;             // 204 for an answered preflight, 200 when the route ran
    std::string allowOrigin;
    bool methodsSent;
  };
  // A preflight is answered 204 even when its origin is refused, just without an allow-origin; a
  // request with no Origin header gets no CORS answer headers at all.
  const std::vector<C> cases = {
      {"simple, any origin", {"*"}, "GET", "https://x.test", 200, "*", false},
      {"no origin header", {"https://x.test"}, "GET", "", 200, "", false},
      {"preflight without origin", {"*"}, "OPTIONS", "", 204, "", false},
      {"preflight allowed", {"https://x.test"}, "OPTIONS", "https://x.test", 204, "https://x.test", true},
      {"preflight refused", {"https://x.test"}, "OPTIONS", "https://evil.test", 204, "", false},
      {"label wildcard", {"https://*.x.test"}, "GET", "https://a.x.test", 200, "https://a.x.test", false},
      {"label wildcard, two labels", {"https://*.x.test"}, "GET", "https://a.b.x.test", 200, "", false},
  };
  for (const auto& c : cases) {
    Router r;
    CorsConfig cfg;
    cfg.AllowOrigins = c.allow;
    r.Bind(CORS(cfg));
    r.Any("/x", [](RequestEvent& e) { return e.String(200, "route"); });
    auto h = r.BuildMux();
    ASSERT_TRUE(h);
    auto req = MakeRequest(c.method, "/x");
    if (!c.origin.empty()) req.header.Set("Origin", c.origin);
    // Set on every request so that the allowed preflight can be checked for echoing it back in
    // Access-Control-Allow-Headers.
    req.header.Set("Access-Control-Request-Headers", "content-type");
    Recorder rec;
    (*h)(req, rec);
    EXPECT_EQ(rec.status, c.status) << c.name;
    EXPECT_EQ(rec.header.Get("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    EXPECT_EQ(rec.header.Has("Access-Control-Allow-Methods"), c.methodsSent) << c.name;
    if (c.methodsSent) {
      EXPECT_EQ(rec.header.Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE") << c.name;
      EXPECT_EQ(rec.header.Get("Access-Control-Allow-Headers"), "content-type") << c.name;
    }
    // Expected in every case, including refused origins and requests without an Origin header.
    EXPECT_EQ(rec.header.Get("Vary"), "Origin") << c.name;  // first Vary value
  }
}
