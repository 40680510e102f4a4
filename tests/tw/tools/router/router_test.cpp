/*
 * Tests Router. Middlewares bound on the root, on groups and on routes run in priority order and
 * can be unbound or replaced by id. Handler failures become JSON error responses. The file also
 * covers the catch-all, redirects for unclean paths, conflict detection in BuildMux and HasRoute
 * lookups. Mark appends text to TestEvent's trace and Answer writes the trace out, so each
 * response body shows the order in which middlewares ran.
 */
#include <gtest/gtest.h>

#include "recorder.h"
#include "tw/tools/router/router.h"
#include "tw/tools/validation/errors.h"

using namespace tw;
using namespace tw::router;
using tw::router::testing::MakeRequest;
using tw::router::testing::Recorder;

namespace {

// Event subtype whose tag the router's init function fills in before the chain runs.
struct TestEvent : Event {
  std::string trace;
  std::string tag;  // set by the event initialiser
};

// Middleware with an id and a priority: it appends text to the trace and then continues the chain
// through Next.
hook::Handler<TestEvent> Mark(std::string id, int priority, std::string text) {
  return {[text](TestEvent& e) {
            e.trace += text;
            return e.Next();
          },
          std::move(id), priority};
}

// Ends the chain by answering 200 with the trace followed by text.
Action<TestEvent> Answer(std::string text) {
  return [text](TestEvent& e) { return e.String(200, e.trace + text); };
}

struct Served {
  Recorder rec;
  int status() const { return rec.status; }
};

// Runs a built handler on a fresh request and returns what it recorded.
Served Serve(const http::Handler& h, std::string method, std::string target) {
  Served s;
  auto req = MakeRequest(std::move(method), std::move(target));
  h(req, s.rec);
  return s;
}

}  // namespace

TEST(Router, RunsMiddlewaresByPriorityAcrossGroups) {
  // The constructor's function runs on every event, as the /tag route shows.
  Router<TestEvent> r([](TestEvent& e) { e.tag = "init"; });
  r.Bind(Mark("outer", 10, "o"));
  r.Bind(Mark("early", -5, "e"));
  auto& api = r.Group("/api");
  api.Bind(Mark("inner", 0, "i"));
  api.GET("/x", Answer("!")).Bind(Mark("route", -10, "r"));
  api.GET("/tag", [](TestEvent& e) { return e.String(200, e.tag); });

  auto h = r.BuildMux();
  ASSERT_TRUE(h) << h.error().message();
  // Lower priority runs first, wherever the middleware was bound: route -10 "r", root -5 "e",
  // group 0 "i", root 10 "o", then "!", giving "reio!".
  EXPECT_EQ(Serve(*h, "GET", "/api/x").rec.body, "reio!");
  EXPECT_EQ(Serve(*h, "GET", "/api/tag").rec.body, "init");
}

TEST(Router, UnbindAndExcludedIds) {
  Router<TestEvent> r;
  r.Bind(Mark("a", 0, "a"));
  r.Bind(Mark("b", 1, "b"));
  auto& g = r.Group("/g");
  g.GET("/plain", Answer("."));
  g.GET("/no-b", Answer(".")).Unbind({"b"});
  auto& sub = r.Group("/sub");
  sub.GET("/x", Answer("."));
  sub.Unbind({"a"});                                  // switches off the root's "a" below /sub
  sub.GET("/back", Answer(".")).Bind(Mark("a", 2, "A"));  // binding the id again brings it back
  r.GET("/replaced", Answer(".")).Bind(Mark("b", -1, "B"));  // same id replaces the root's "b"

  auto h = r.BuildMux();
  ASSERT_TRUE(h);
  // The root gives "a"(0) then "b"(1). A route's Unbind drops "b". A group's Unbind drops "a" for
  // its routes, and rebinding "a" at priority 2 puts it after "b": "bA.". Replacing "b" with
  // priority -1 moves it before "a": "Ba.".
  EXPECT_EQ(Serve(*h, "GET", "/g/plain").rec.body, "ab.");
  EXPECT_EQ(Serve(*h, "GET", "/g/no-b").rec.body, "a.");
  EXPECT_EQ(Serve(*h, "GET", "/sub/x").rec.body, "b.");
  EXPECT_EQ(Serve(*h, "GET", "/sub/back").rec.body, "bA.");
  EXPECT_EQ(Serve(*h, "GET", "/replaced").rec.body, "Ba.");
}

TEST(Router, AnswersErrorsAsJSON) {
  Router<TestEvent> r;
  r.GET("/plain", [](TestEvent&) -> Result<> { return Fail("some internal failure"); });
  r.GET("/norows", [](TestEvent&) -> Result<> { return Fail("sql: no rows", ErrorKind::NoRows); });
  r.GET("/api", [](TestEvent& e) -> Result<> { return Fail(e.ForbiddenError()); });
  r.GET("/written", [](TestEvent& e) -> Result<> {
    (void)e.String(201, "kept");
    return Fail("late failure");
  });
  r.POST("/only-post", Answer("."));
  r.GET("/item/{id}", [](TestEvent& e) { return e.String(200, e.request->PathValue("id")); });
  r.GET("/redirect", [](TestEvent& e) { return e.Redirect(200, "/x"); });
  auto h = r.BuildMux();
  ASSERT_TRUE(h);

  // A plain failure becomes this 400 body; a NoRows failure and an unmatched route both become the
  // 404 body.
  const std::string bad = R"({"data":{},"message":"Something went wrong while processing your request.","status":400})";
  const std::string missing = R"({"data":{},"message":"The requested resource wasn't found.","status":404})";
  struct C {
    std::string method, target;
    int status;
    std::string body;
  };
  // After a handler has answered, a later failure leaves the response alone (/written keeps 201
  // "kept"). A redirect with status 200 is refused as a 500.
  const std::vector<C> cases = {
      {"GET", "/nowhere", 404, missing},
      {"DELETE", "/nowhere/deeper", 404, missing},
      {"HEAD", "/nowhere", 404, ""},  // HEAD: status and headers only
      {"GET", "/plain", 400, bad},
      {"GET", "/norows", 404, missing},
      {"GET", "/api", 403, R"({"data":{},"message":"You are not allowed to perform this request.","status":403})"},
      {"GET", "/written", 201, "kept"},
      {"GET", "/only-post", 404, missing},  // the catch-all takes other methods
      {"GET", "/item/a%20b", 200, "a b"},
      {"GET", "/redirect", 500, R"({"data":{},"message":"Invalid redirect status code.","status":500})"},
  };
  for (const auto& c : cases) {
    auto s = Serve(*h, c.method, c.target);
    EXPECT_EQ(s.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(s.rec.body, c.body) << c.method << " " << c.target;
    // Every JSON error body comes with Content-Type application/json.
    if (c.body.starts_with("{")) {
      EXPECT_EQ(s.rec.header.Get("Content-Type"), "application/json");
    }
  }
}

TEST(Router, CatchAllBesideAGetEverythingRouteAndUncleanPaths) {
  Router<TestEvent> r;
  r.Bind(Mark("mw", 0, "m"));
  // A frontend-like route takes GET for every path; other methods still
  // reach the catch-all, and with it the middlewares.
  r.GET("/{path...}", Answer("."));
  r.POST("/form", Answer("."));
  // An empty method accepts a route of any method, while HasAnyMethodRoute looks only at routes
  // added without a method.
  EXPECT_TRUE(r.HasRoute("", "/"));
  EXPECT_FALSE(r.HasAnyMethodRoute("/"));
  auto h = r.BuildMux();
  ASSERT_TRUE(h);

  // PUT /form matches neither the GET wildcard nor POST /form, so it gets the JSON 404; GET and
  // POST run the middleware "m" first.
  auto s = Serve(*h, "PUT", "/form");
  EXPECT_EQ(s.status(), 404);
  EXPECT_EQ(s.rec.body, R"({"data":{},"message":"The requested resource wasn't found.","status":404})");
  EXPECT_EQ(Serve(*h, "GET", "/form").rec.body, "m.");
  EXPECT_EQ(Serve(*h, "POST", "/form").rec.body, "m.");

  // A method-less route of the tree's own for every path is the catch-all.
  Router<TestEvent> own;
  // Any adds a method-less route, and because it covers every path it takes the place of the
  // built-in catch-all.
  own.Any("/{path...}", Answer("any"));
  own.POST("/form", Answer("."));
  auto oh = own.BuildMux();
  ASSERT_TRUE(oh);
  EXPECT_EQ(Serve(*oh, "PUT", "/form").rec.body, "any");

  // ".." segments past the root are dropped, and the request is redirected with 301 to the cleaned
  // path, keeping the query.
  s = Serve(*h, "GET", "/a/../../etc/passwd?x=1");
  EXPECT_EQ(s.status(), 301);
  EXPECT_EQ(s.rec.header.Get("Location"), "/etc/passwd?x=1");
}

TEST(Router, ConflictingRoutesFailTheBuild) {
  Router<TestEvent> r;
  // The group prefix is joined to the route path, so both become /api/x/{...}, equally specific,
  // and the build fails naming the later route.
  r.Group("/api").GET("/x/{a}", Answer("."));
  r.GET("/api/x/{b}", Answer("."));
  auto h = r.BuildMux();
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().message().find("/api/x/{b}"), std::string::npos);
}

TEST(Router, HasRoute) {
  Router<TestEvent> r;
  r.Group("/api").Group("/files").GET("/{path...}", Answer("."));
  r.POST("/form", Answer("."));
  // Nested groups join their prefixes, giving /api/files/{path...}.
  EXPECT_TRUE(r.HasRoute("GET", "/api/files/"));
  EXPECT_TRUE(r.HasRoute("", "/api/files/{rest...}"));
  EXPECT_TRUE(r.HasRoute("", "/form"));
  EXPECT_FALSE(r.HasRoute("GET", "/form"));
  EXPECT_FALSE(r.HasRoute("", "/"));
  EXPECT_FALSE(r.HasAnyMethodRoute("/form"));
  r.Any("/any/{rest...}", Answer("."));
  EXPECT_TRUE(r.HasAnyMethodRoute("/any/"));
}
