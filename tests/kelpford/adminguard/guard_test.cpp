// The admin guard on a real router and app: admin requests through the
// tunnel get 403, the same requests made locally pass, and so do ordinary
// requests through the tunnel.
#include <gtest/gtest.h>

#include "kelpford/adminguard/guard.h"
#include "kelpford/tunnel/mark.h"
#include "tw/apis/app_fixture.h"

using namespace tw;
using namespace tw::testing;

namespace {

// Each case is served twice by the same mux. The plain handler must answer 200. The handler
// wrapped by markTunnel must answer 403 with the admin message for admin cases and 200 for all
// others.
TEST(AdminGuard, RefusesAdminRequestsThroughTheTunnelOnly) {
  ApiApp app;
  auto superusers = app->FindCachedCollectionByNameOrId("_superusers");
  ASSERT_TRUE(superusers);
  auto users = app->FindCachedCollectionByNameOrId("users");
  ASSERT_TRUE(users);
  auto r = app.NewRouter();
  // Stands in for the auth-token loading: "X-Test-Auth" names the collection.
  r->Bind(apis::Handler{[&](apis::RequestEvent& e) -> Result<> {
                          // A non-empty header sets e.auth to a record of the named collection,
                          // with the same fixed id in every case, before the chain goes on.
                          std::string_view who = e.request->header.Get("X-Test-Auth");
                          if (!who.empty()) e.auth = app.AuthRecord(std::string(who), "abc123def456ghi");
                          return e.Next();
                        },
                        "testAuth", -1020});
  r->Bind(kelpford::adminguard::Guard());
  auto ok = [](apis::RequestEvent& e) { return e.String(200, "ok"); };
  r->GET("/api/collections/{collection}/records", ok);
  r->GET("/api/health", ok);
  // "/_" and "/_/{path...}" are routed separately, and the catch-all route sends every other path
  // to 200 locally, so a 403 can only come from the guard.
  r->GET("/_/{path...}", ok);
  r->GET("/_", ok);
  r->GET("/{path...}", ok);
  auto mux = r->BuildMux();
  ASSERT_TRUE(mux) << mux.error().message();
  http::Handler local = *mux;
  http::Handler tunnelled = kelpford::tunnel::markTunnel(*mux);

  struct Case {
    const char* name;
    std::string target;
    std::string auth;
    bool admin;
  };
  // Admin cases cover a superuser's auth on a harmless path, every dashboard form including the
  // percent-encoded "/%5F/", and the _superusers collection by name and by id. "/_x/y" shows that
  // a path which merely starts with an underscore is not treated as the dashboard.
  std::vector<Case> cases = {
      {"superuser auth", "/api/health", "_superusers", true},
      {"dashboard root", "/_/", "", true},
      {"dashboard bare", "/_", "", true},
      {"dashboard page", "/_/login?x=1", "", true},
      {"dashboard escaped", "/%5F/", "", true},
      {"superusers by name", "/api/collections/_superusers/records", "", true},
      {"superusers by id", "/api/collections/" + (*superusers)->id + "/records", "", true},
      {"user auth", "/api/health", "users", false},
      {"users collection", "/api/collections/users/records", "", false},
      {"unknown collection", "/api/collections/nope/records", "", false},
      {"underscore file", "/_x/y", "", false},
      {"plain page", "/index.html", "", false},
  };
  for (const auto& c : cases) {
    Call call;
    call.target = c.target;
    if (!c.auth.empty()) call.headers.push_back({"X-Test-Auth", c.auth});
    auto here = Serve(local, call);
    EXPECT_EQ(here.status, 200) << c.name << " locally: " << here.body;
    // The forwarded header is added only after the local check, so it is present on the tunnelled
    // call alone.
    call.headers.push_back({"X-Forwarded-For", "203.0.113.5"});
    auto through = Serve(tunnelled, call);
    if (c.admin) {
      EXPECT_EQ(through.status, 403) << c.name;
      EXPECT_NE(through.body.find("Admin access is only available on the machine itself."), std::string::npos)
          << c.name << ": " << through.body;
    } else {
      EXPECT_EQ(through.status, 200) << c.name << ": " << through.body;
    }
  }
}

}  // namespace
