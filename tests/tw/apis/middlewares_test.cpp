// The base middlewares against a real app: the request log rows the
// activity logger leaves in _logs (success, API errors, panics, skipped
// routes, the settings switches) and the superuser IP allow-list.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app_fixture.h"
#include "tw/apis/middlewares.h"
#include "tw/core/settings.h"
#include "tw/tools/json/json.h"

namespace tw::apis {
namespace {

using testing::ApiApp;
using testing::Call;
namespace bj = boost::json;

// One _logs row with its data column parsed into a JSON object.
struct Row {
  int64_t level;
  std::string message;
  bj::object data;
};

// Flushes the logs handler first so that buffered entries are in the table, then reads rows in
// rowid order, which is the order they were written; a row whose data is not a JSON object fails
// the test and is left out.
std::vector<Row> Logs(core::App& app) {
  app.LogsHandler().Flush();
  auto rows = app.LogQuery().OrderBy({"rowid"}).All();
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<Row> out;
  if (!rows) return out;
  for (auto& r : *rows) {
    auto v = json::Parse(r.Text("data"));
    EXPECT_TRUE(v && v->is_object());
    if (v && v->is_object()) out.push_back({r.Int("level"), r.Text("message"), v->as_object()});
  }
  return out;
}

// Binds ActivityLogger, PanicRecover, a test auth step with order -1020 and the superuser IP
// allow-list, then one route per logging outcome; the tests share the built handler and change
// only authAs and the settings.
class Logged : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = app.NewRouter();
    r->Bind(ActivityLogger());
    r->Bind(PanicRecover());
    r->Bind(Handler{[this](RequestEvent& e) -> Result<> {
                      // authAs names the auth collection; the fixed record id is what the authId
                      // log key is later expected to hold.
                      if (!authAs.empty()) e.auth = app.AuthRecord(authAs, "a1234567890abcd");
                      return e.Next();
                    },
                    "testAuth", -1020});
    r->Bind(SuperuserIPsWhitelist());
    r->GET("/ok", [](RequestEvent& e) {
      // The value stored under kLogMetaKey shows up as the "meta" key of the log row.
      e.Set(kLogMetaKey, bj::value(bj::object{{"k", "v"}}));
      return e.String(200, "ok");
    });
    r->GET("/fail", [](RequestEvent&) -> Result<> {
      // The message becomes the logged "error" and the raw cause its "details".
      return Fail(RequestEvent::BadRequestError("Bad thing.", std::string("the raw cause")));
    });
    r->GET("/plain-error", [](RequestEvent&) -> Result<> { return Fail("something broke"); });
    // A thrown exception is turned by PanicRecover into a 500 whose details start with "[PANIC
    // RECOVER] boom".
    r->GET("/panic", [](RequestEvent&) -> Result<> { throw std::runtime_error("boom"); });
    // SkipSuccessActivityLog leaves no row for a successful answer; the /quiet-fail route shows a
    // failed one is still logged.
    r->GET("/quiet", [](RequestEvent& e) { return e.String(200, "ok"); }).Bind(SkipSuccessActivityLog());
    r->GET("/quiet-fail", [](RequestEvent&) -> Result<> { return Fail(RequestEvent::NotFoundError()); })
        .Bind(SkipSuccessActivityLog());
    auto h = r->BuildMux();
    ASSERT_TRUE(h) << h.error().message();
    handler = *h;
    // Rows of the settings saves above are not request rows.
    Logs(*app);
    (void)app->AuxNonconcurrentDB().NewQuery("DELETE FROM {{_logs}}").Execute();
  }

  ApiApp app;
  http::Handler handler;
  std::string authAs;
};

// The message holds the decoded target ("%20" becomes a space) while "url" keeps it raw. Both IPs
// are the remote address without its port, "auth" names the collection, and the Bearer token
// appears nowhere in the logged data.
TEST_F(Logged, SuccessfulRequest) {
  authAs = "users";
  auto rec = testing::Serve(handler, {.target = "/ok?a=%20b",
                                      .headers = {{"User-Agent", "ua/1"},
                                                  {"Referer", "http://app.test/"},
                                                  {"Authorization", "Bearer secret-token"}},
                                      .remoteAddr = "192.0.2.9:4000"});
  EXPECT_EQ(rec.status, 200);
  auto logs = Logs(*app);
  ASSERT_EQ(logs.size(), 1u);
  const auto& l = logs[0];
  EXPECT_EQ(l.level, 0);
  EXPECT_EQ(l.message, "GET /ok?a= b");
  EXPECT_EQ(l.data.at("type"), "request");
  EXPECT_EQ(l.data.at("url"), "/ok?a=%20b");
  EXPECT_EQ(l.data.at("method"), "GET");
  EXPECT_EQ(l.data.at("status"), 200);
  EXPECT_EQ(l.data.at("userAgent"), "ua/1");
  EXPECT_EQ(l.data.at("referer"), "http://app.test/");
  EXPECT_EQ(l.data.at("auth"), "users");
  EXPECT_EQ(l.data.at("userIP"), "192.0.2.9");
  EXPECT_EQ(l.data.at("remoteIP"), "192.0.2.9");
  EXPECT_EQ(l.data.at("meta"), (bj::object{{"k", "v"}}));
  EXPECT_TRUE(l.data.at("execTime").is_number());
  EXPECT_FALSE(l.data.contains("authId"));  // logAuthId is off by default
  EXPECT_FALSE(l.data.contains("error"));
  EXPECT_EQ(json::Serialize(l.data).find("secret-token"), std::string::npos);
}

// Every failure is logged at level 8. A plain Fail becomes a 400 carrying its own text, and an
// unknown path is still logged, as a 404 from the catch-all route.
TEST_F(Logged, FailedRequests) {
  struct C {
    std::string target;
    int status;
    std::string error;
    std::string details;  // empty: no details key
  };
  const std::vector<C> cases = {
      {"/fail", 400, "Bad thing.", "the raw cause"},
      {"/plain-error", 400, "something broke", ""},
      {"/panic", 500, "Something went wrong while processing your request.", "[PANIC RECOVER] boom"},
      {"/quiet-fail", 404, "The requested resource wasn't found.", ""},
      {"/missing-route", 404, "The requested resource wasn't found.", ""},  // the catch-all route
  };
  // All requests are served first and the rows read once; rowid order lines row i up with case i.
  for (const auto& c : cases) testing::Serve(handler, {.target = c.target});
  auto logs = Logs(*app);
  ASSERT_EQ(logs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& l = logs[i];
    EXPECT_EQ(l.level, 8) << c.target;
    EXPECT_EQ(l.message, "GET " + c.target);
    EXPECT_EQ(l.data.at("status"), c.status) << c.target;
    EXPECT_EQ(l.data.at("error"), c.error.c_str()) << c.target;
    if (c.details.empty()) {
      EXPECT_FALSE(l.data.contains("details")) << c.target;
    } else {
      ASSERT_TRUE(l.data.contains("details")) << c.target;
      // starts_with allows extra text after the expected details, as for the panic entry.
      EXPECT_TRUE(l.data.at("details").as_string().starts_with(c.details)) << l.data.at("details");
    }
  }
}

// A skipped success leaves no row. With logIP off, both IP keys are gone and logAuthId adds the
// record id. After maxDays is set to 0, neither a success nor a failure leaves a row.
TEST_F(Logged, SkippedAndSwitchedOff) {
  testing::Serve(handler, {.target = "/quiet"});
  EXPECT_TRUE(Logs(*app).empty());

  app.Settings([](core::Settings& s) {
    s.logs.logIP = false;
    s.logs.logAuthId = true;
  });
  (void)app->AuxNonconcurrentDB().NewQuery("DELETE FROM {{_logs}}").Execute();
  authAs = "users";
  testing::Serve(handler, {.target = "/ok"});
  auto logs = Logs(*app);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_FALSE(logs[0].data.contains("userIP"));
  EXPECT_FALSE(logs[0].data.contains("remoteIP"));
  EXPECT_EQ(logs[0].data.at("authId"), "a1234567890abcd");

  app.Settings([](core::Settings& s) { s.logs.maxDays = 0; });
  testing::Serve(handler, {.target = "/ok"});
  testing::Serve(handler, {.target = "/fail"});
  EXPECT_TRUE(Logs(*app).empty());
}

// An empty list admits everyone. Entries may be single addresses or IPv4 and IPv6 ranges, with the
// IPv6 remote given in brackets before its port. Only superusers are checked, so users and guests
// outside the list still get 200.
TEST_F(Logged, SuperuserIPAllowList) {
  struct C {
    std::string name;
    std::vector<std::string> allowed;
    std::string authAs, remote;
    int status;
  };
  const std::vector<C> cases = {
      {"empty list lets everyone in", {}, "_superusers", "192.0.2.1:1", 200},
      {"listed address", {"192.0.2.1"}, "_superusers", "192.0.2.1:1", 200},
      {"inside a listed range", {"198.51.100.0/24", "10.0.0.0/8"}, "_superusers", "10.9.8.7:1", 200},
      {"outside every entry", {"198.51.100.0/24", "192.0.2.2"}, "_superusers", "192.0.2.1:1", 403},
      {"IPv6 range", {"2001:db8::/32"}, "_superusers", "[2001:db8::1]:1", 200},
      {"IPv6 outside", {"2001:db8::/32"}, "_superusers", "[2001:db9::1]:1", 403},
      {"not a superuser", {"192.0.2.2"}, "users", "192.0.2.1:1", 200},
      {"guest", {"192.0.2.2"}, "", "192.0.2.1:1", 200},
  };
  for (const auto& c : cases) {
    // The handler is built once in SetUp, so each case shows the allow-list being read from the
    // current settings when a request is served.
    app.Settings([&](core::Settings& s) { s.superuserIPs = c.allowed; });
    authAs = c.authAs;
    auto rec = testing::Serve(handler, {.target = "/ok", .remoteAddr = c.remote});
    EXPECT_EQ(rec.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(rec.body, R"({"data":{},"message":"You are not allowed to perform this request.","status":403})");
    }
  }
}

}  // namespace
}  // namespace tw::apis
