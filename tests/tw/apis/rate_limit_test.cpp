// Rate limiting: the labels a request is searched under, which rule a
// request finds, the fixed window per client, the clean-up of idle
// clients, and the middleware against a real app (429 answers, exclusions,
// superusers, the store's reset on settings save).
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "tw/apis/middlewares.h"
#include "tw/apis/rate_limit.h"
#include "tw/core/settings.h"

namespace tw::apis {
namespace {

using testing::ApiApp;
using testing::Call;

TEST(RateLimit, Labels) {
  RateLimitScope scope{"twc_1", "posts", "/api/collections/{collection}/records", {"list", "view"}};
  EXPECT_EQ(RateLimitLabels("GET", "/api/x"), (std::vector<std::string>{"GET /api/x", "/api/x"}));
  EXPECT_EQ(RateLimitLabels("POST", "/api/c", &scope),
            (std::vector<std::string>{"posts:list", "posts:view", "*:list", "*:view", "POST /api/c", "/api/c"}));
}

TEST(RateLimit, RuleMatching) {
  core::RateLimitsConfig cfg;
  cfg.rules = {
      {"/api/files/", "@guest", 1, 7},
      {"/api/", "", 10, 300},
      {"POST /api/items", "", 1, 1},
      {"/api/batch", "@auth", 1, 3},
      {"*:create", "", 5, 20},
      {"posts:create", "@guest", 5, 2},
  };
  struct C {
    std::string name, method, path;
    const RateLimitScope* scope;
    bool auth;
    std::string wantLabel;  // empty: no rule
  };
  RateLimitScope posts{"id1", "posts", "", {"create"}};
  RateLimitScope notes{"id2", "notes", "", {"create"}};
  const std::vector<C> cases = {
      {"prefix rule under /api/", "GET", "/api/anything/deep", nullptr, false, "/api/"},
      {"prefix rule matches its own path without slash", "GET", "/api", nullptr, false, "/api/"},
      {"exact method and path beats the prefix", "POST", "/api/items", nullptr, false, "POST /api/items"},
      {"other method falls to the prefix", "GET", "/api/items", nullptr, false, "/api/"},
      {"auth-only rule for an authenticated request", "GET", "/api/batch", nullptr, true, "/api/batch"},
      {"auth-only rule ignored for a guest", "GET", "/api/batch", nullptr, false, "/api/"},
      {"guest prefix rule for a guest", "GET", "/api/files/a/b", nullptr, false, "/api/files/"},
      {"guest prefix rule not for auth: the next prefix rule", "GET", "/api/files/a/b", nullptr, true, "/api/"},
      {"collection tag for a guest", "POST", "/api/x", &posts, false, "posts:create"},
      {"collection tag rule is guest-only: wildcard tag for auth", "POST", "/api/x", &posts, true, "*:create"},
      {"wildcard tag for another collection", "POST", "/api/x", &notes, false, "*:create"},
      {"outside every rule", "GET", "/health", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> audiences = {"", c.auth ? "@auth" : "@guest"};
    auto rule = cfg.FindRateLimitRule(RateLimitLabels(c.method, c.path, c.scope), audiences);
    EXPECT_EQ(rule ? rule->label : "", c.wantLabel) << c.name;
  }
}

TEST(RateLimit, FixedWindow) {
  // 2 requests per 10 seconds; times in seconds.
  struct Step {
    int64_t at;
    bool allowed;
  };
  const std::vector<Step> steps = {
      {100, true}, {101, true}, {109, false},  // window from 100 used up
      {110, true}, {110, true}, {119, false},  // a new window at 110
      {200, true},                             // long idle: fresh window
  };
  RateLimiter limiter(2, 10);
  for (const auto& s : steps) EXPECT_EQ(limiter.Allow("1.2.3.4", s.at), s.allowed) << "at " << s.at;
  // Clients are counted separately.
  EXPECT_TRUE(limiter.Allow("5.6.7.8", 200));
  EXPECT_TRUE(limiter.Allow("5.6.7.8", 200));
  EXPECT_FALSE(limiter.Allow("5.6.7.8", 200));
  EXPECT_TRUE(limiter.Allow("1.2.3.4", 200));  // its second of the window from 200
  EXPECT_FALSE(limiter.Allow("1.2.3.4", 200));
}

TEST(RateLimit, ZeroMaxRefusesEverything) {
  RateLimiter limiter(0, 10);
  EXPECT_FALSE(limiter.Allow("a", 1));
  EXPECT_FALSE(limiter.Allow("a", 100));
}

TEST(RateLimit, CleanForgetsIdleClients) {
  RateLimiter limiter(1, 10);
  ASSERT_TRUE(limiter.Allow("old", 0));
  ASSERT_TRUE(limiter.Allow("recent", 1000));
  limiter.Clean(10 + 1800);  // "old" ended exactly 1800 s ago: kept
  EXPECT_EQ(limiter.Clients(), 2u);
  limiter.Clean(10 + 1801);
  EXPECT_EQ(limiter.Clients(), 1u);
  // A forgotten client starts again with a full window.
  EXPECT_TRUE(limiter.Allow("old", 10 + 1801));

  // Many deletions compact the map; the survivors stay.
  RateLimiter many(1, 1);
  for (int i = 0; i < 400; ++i) many.Allow("c" + std::to_string(i), 0);
  many.Allow("live", 5000);
  many.Clean(5000);
  EXPECT_EQ(many.Clients(), 1u);
  EXPECT_FALSE(many.Allow("live", 5000));
}

class RateLimitApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app.Settings([](core::Settings& s) {
      s.rateLimits.enabled = true;
      s.rateLimits.rules = {{"/api/limited", "", 60, 2}, {"/api/guests/", "@guest", 60, 1}};
      s.rateLimits.excludedIPs = {"10.0.0.0/8"};
    });
    auto r = app.NewRouter();
    r->Bind(RateLimit());
    r->Bind(Handler{[this](RequestEvent& e) -> Result<> {
                      if (!authAs.empty()) e.auth = app.AuthRecord(authAs, "a1234567890abcd");
                      return e.Next();
                    },
                    "testAuth", -2000});
    r->GET("/api/{path...}", [](RequestEvent& e) { return e.String(200, "ok"); });
    auto h = r->BuildMux();
    ASSERT_TRUE(h) << h.error().message();
    handler = *h;
  }

  std::vector<int> Statuses(const Call& c, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(testing::Serve(handler, c).status);
    return out;
  }

  ApiApp app;
  http::Handler handler;
  std::string authAs;
};

TEST_F(RateLimitApp, RefusesOverTheLimit) {
  Call c{.target = "/api/limited"};
  EXPECT_EQ(Statuses(c, 3), (std::vector<int>{200, 200, 429}));
  auto rec = testing::Serve(handler, c);
  EXPECT_EQ(rec.status, 429);
  EXPECT_EQ(rec.body, R"({"data":{},"message":"Too Many Requests.","status":429})");
  // Another client has its own window; paths outside every rule pass.
  EXPECT_EQ(Statuses({.target = "/api/limited", .remoteAddr = "192.0.2.1:1"}, 2), (std::vector<int>{200, 200}));
  EXPECT_EQ(Statuses({.target = "/api/free"}, 5), (std::vector<int>(5, 200)));
  // The store and its clean-up job exist once something was limited.
  EXPECT_TRUE(app->Store().Has(kRateLimitersStoreKey));
}

TEST_F(RateLimitApp, Skips) {
  // An excluded range.
  EXPECT_EQ(Statuses({.target = "/api/limited", .remoteAddr = "10.1.2.3:1"}, 4), (std::vector<int>(4, 200)));
  // A guest-only rule does not apply to an authenticated request.
  authAs = "users";
  EXPECT_EQ(Statuses({.target = "/api/guests/x"}, 3), (std::vector<int>(3, 200)));
  // Superusers are never limited.
  authAs = "_superusers";
  EXPECT_EQ(Statuses({.target = "/api/limited"}, 4), (std::vector<int>(4, 200)));
  authAs = "";
  EXPECT_EQ(Statuses({.target = "/api/guests/x"}, 2), (std::vector<int>{200, 429}));
}

TEST_F(RateLimitApp, SettingsSaveResetsTheCounters) {
  EXPECT_EQ(Statuses({.target = "/api/limited"}, 3), (std::vector<int>{200, 200, 429}));
  ASSERT_TRUE(app->Store().Has(kRateLimitersStoreKey));
  // A changed rule applies at once, with fresh counters.
  app.Settings([](core::Settings& s) { s.rateLimits.rules = {{"/api/limited", "", 60, 3}}; });
  EXPECT_FALSE(app->Store().Has(kRateLimitersStoreKey));
  EXPECT_EQ(Statuses({.target = "/api/limited"}, 4), (std::vector<int>{200, 200, 200, 429}));
  // Switched off: nothing is limited.
  app.Settings([](core::Settings& s) { s.rateLimits.enabled = false; });
  EXPECT_EQ(Statuses({.target = "/api/limited"}, 5), (std::vector<int>(5, 200)));
}

TEST_F(RateLimitApp, CollectionVariant) {
  auto r = app.NewRouter();
  r->GET("/api/c/{collection}/x", [](RequestEvent& e) { return e.String(200, "ok"); })
      .Bind(CollectionRateLimit("collection", "/api/c/{collection}/x", {"list"}));
  app.Settings([](core::Settings& s) { s.rateLimits.rules = {{"users:list", "", 60, 1}}; });
  auto h = r->BuildMux();
  ASSERT_TRUE(h);
  EXPECT_EQ(testing::Serve(*h, {.target = "/api/c/users/x"}).status, 200);
  EXPECT_EQ(testing::Serve(*h, {.target = "/api/c/users/x"}).status, 429);
  EXPECT_EQ(testing::Serve(*h, {.target = "/api/c/_superusers/x"}).status, 200);
  EXPECT_EQ(testing::Serve(*h, {.target = "/api/c/missing/x"}).status, 404);
}

}  // namespace
}  // namespace tw::apis
