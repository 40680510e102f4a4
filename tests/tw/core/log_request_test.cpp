// The request log entry: when a request is logged, its level and message,
// the attributes the logs settings switch on and off, and the cut and
// redacted texts.
#include <gtest/gtest.h>

#include "test_app.h"
#include "tw/core/log_request.h"
#include "tw/tools/json/json.h"
#include "tw/tools/logger/data.h"

namespace tw::core {
namespace {

using testing::TestApp;
namespace bj = boost::json;

// A successful request with every field filled in. The method is lower case and the uri holds an
// escaped `=` (`%3D`), so tests can see the upper-casing and the unescaping. Tests override single
// fields of it.
RequestLogInfo SampleRequest() {
  RequestLogInfo r;
  r.method = "get";
  r.uri = "/api/collections/posts/records?filter=a%3D1";
  r.status = 200;
  r.referer = "http://localhost:5173/";
  r.userAgent = "test-agent";
  r.authCollection = "users";
  r.authId = "u1234567890abcd";
  r.userIP = "203.0.113.7";
  r.remoteIP = "127.0.0.1";
  return r;
}

// The entry's attribute list is turned into a JSON object, so tests can compare either the whole
// serialized text or single keys.
bj::object DataOf(const RequestLogEntry& e) { return logger::DataToJSON(e.attrs); }

// The whole logs section of a cloned settings copy is replaced before saving. Fields not named in
// the designated initializer take their default member values, so `{.maxDays = 0}` also resets the
// other switches. ASSERT_TRUE only leaves this helper, not the calling test.
void SetLogs(App& app, LogsConfig logs) {
  auto s = app.Settings().Clone();
  s->logs = logs;
  auto r = app.Save(*s);
  ASSERT_TRUE(r) << r.error().message();
}

TEST(RequestLogTest, SuccessfulRequest) {
  TestApp app;
  // BuildRequestLog gives an empty result when nothing is to be logged, and an entry otherwise.
  auto e = BuildRequestLog(*app, SampleRequest());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, logger::Level::Info);
  // The message upper-cases the method and unescapes the uri: "get" and "...filter=a%3D1" become
  // "GET ...filter=a=1". The url in the data keeps the raw `%3D`.
  EXPECT_EQ(e->message, "GET /api/collections/posts/records?filter=a=1");
  // Defaults: logIP on, logAuthId off.
  EXPECT_EQ(json::Serialize(DataOf(*e)),
            R"({"type":"request","url":"/api/collections/posts/records?filter=a%3D1","method":"GET",)"
            R"("status":200,"referer":"http://localhost:5173/","userAgent":"test-agent","auth":"users",)"
            R"("userIP":"203.0.113.7","remoteIP":"127.0.0.1"})");
}

// logIP and logAuthId switch the client addresses and the auth id on and
// off independently.
TEST(RequestLogTest, IPAndAuthIdSwitches) {
  // wantIPs covers both userIP and remoteIP, which the single logIP switch controls together.
  struct Case {
    bool logIP, logAuthId;
    bool wantIPs, wantAuthId;
  } cases[] = {
      {true, false, true, false},
      {false, false, false, false},
      {false, true, false, true},
      {true, true, true, true},
  };
  TestApp app;
  for (const auto& c : cases) {
    // One app serves all cases. Each save writes a complete LogsConfig, so one case's switches
    // never leak into the next.
    SetLogs(*app, {.logIP = c.logIP, .logAuthId = c.logAuthId});
    auto e = BuildRequestLog(*app, SampleRequest());
    ASSERT_TRUE(e);
    auto data = DataOf(*e);
    // The label names the case in failure output, since the loop shares one test.
    const std::string label = "logIP=" + std::to_string(c.logIP) + " logAuthId=" + std::to_string(c.logAuthId);
    EXPECT_EQ(data.contains("userIP"), c.wantIPs) << label;
    EXPECT_EQ(data.contains("remoteIP"), c.wantIPs) << label;
    EXPECT_EQ(data.contains("authId"), c.wantAuthId) << label;
    if (c.wantAuthId) {
      EXPECT_EQ(std::string(data.at("authId").as_string()), "u1234567890abcd") << label;
    }
    EXPECT_EQ(std::string(data.at("auth").as_string()), "users") << label;  // always there
  }
}

TEST(RequestLogTest, WhenNothingIsLogged) {
  TestApp app;
  auto skipped = SampleRequest();
  // skipSuccessLog alone produces no entry.
  skipped.skipSuccessLog = true;
  EXPECT_FALSE(BuildRequestLog(*app, skipped));

  // A failure on a skipping route is still logged.
  skipped.error = RequestLogError{"Boom.", std::nullopt, 0};
  // An error outweighs skipSuccessLog.
  EXPECT_TRUE(BuildRequestLog(*app, skipped));

  // maxDays 0 switches request logging off even for an ordinary successful request.
  SetLogs(*app, {.maxDays = 0});
  EXPECT_FALSE(BuildRequestLog(*app, SampleRequest()));
}

TEST(RequestLogTest, FailedRequests) {
  TestApp app;
  // `written` is the status the response already wrote (0 when none), and the error's third member
  // is the status it carries. The logged status is `written` when nonzero, else the error's. For
  // example, 400 written with a 404 error logs 400, and the plain error logs 0.
  struct Case {
    const char* name;
    int written;
    RequestLogError error;
    int wantStatus;
    const char* wantDetails;  // nullptr: no details
  } cases[] = {
      {"API error, nothing written", 0, {"Not found.", bj::value(bj::object{{"id", "missing"}}), 404}, 404,
       R"({"id":"missing"})"},
      {"API error, status written", 400, {"Bad.", bj::value(bj::object{}), 404}, 400, "{}"},
      {"plain error", 0, {"disk full", std::nullopt, 0}, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto req = SampleRequest();
    req.status = c.written;
    req.error = c.error;
    auto e = BuildRequestLog(*app, req);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->level, logger::Level::Error) << c.name;
    auto data = DataOf(*e);
    EXPECT_EQ(std::string(data.at("error").as_string()), c.error.message) << c.name;
    EXPECT_EQ(data.at("status").as_int64(), c.wantStatus) << c.name;
    if (c.wantDetails) {
      // details appear whenever the error carries a JSON value, even an empty object (serialized
      // as "{}"), and are absent for nullopt.
      EXPECT_EQ(json::Serialize(data.at("details")), c.wantDetails) << c.name;
    } else {
      EXPECT_FALSE(data.contains("details")) << c.name;
    }
  }
}

TEST(RequestLogTest, ExecTimeAndMeta) {
  TestApp app;
  auto req = SampleRequest();
  // start is set 1500 ms in the past. execTime is stored as a double in milliseconds, measured
  // after this line, so it is at least 1500.
  req.start = std::chrono::system_clock::now() - std::chrono::milliseconds(1500);
  // meta is placed in the data unchanged, under the "meta" key.
  req.meta = bj::value(bj::object{{"batch", 3}});
  auto e = BuildRequestLog(*app, req);
  ASSERT_TRUE(e);
  auto data = DataOf(*e);
  ASSERT_TRUE(data.at("execTime").is_double());
  EXPECT_GE(data.at("execTime").as_double(), 1500.0);
  EXPECT_EQ(json::Serialize(data.at("meta")), R"({"batch":3})");
}

TEST(RequestLogTest, LongTextsAreCut) {
  TestApp app;
  auto req = SampleRequest();
  // The uri has 3101 characters and keeps 3000 plus "..." ("/" and 2999 u's). The method keeps 50
  // of 60, upper-cased.
  req.uri = "/" + std::string(3100, 'u');
  req.method = std::string(60, 'm');
  // repeat builds n copies of a multi-byte character, for a text whose byte and character counts
  // differ.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // 1990 'a' plus 20 'é' is 2010 characters (2030 bytes). Cut at 2000 characters, it keeps 10
  // whole 'é' and never half of one.
  req.userAgent = std::string(1990, 'a') + repeat("é", 20);  // characters, not bytes
  // A referer of exactly 2000 characters stays whole, so the limit is inclusive.
  req.referer = std::string(2000, 'r');
  auto e = BuildRequestLog(*app, req);
  ASSERT_TRUE(e);
  auto data = DataOf(*e);
  EXPECT_EQ(std::string(data.at("url").as_string()), "/" + std::string(2999, 'u') + "...");
  EXPECT_EQ(std::string(data.at("method").as_string()), std::string(50, 'M') + "...");
  EXPECT_EQ(std::string(data.at("userAgent").as_string()), std::string(1990, 'a') + repeat("é", 10) + "...");
  EXPECT_EQ(std::string(data.at("referer").as_string()), std::string(2000, 'r'));
}

TEST(RequestLogTest, Texts) {
  // Percent escapes decode to bytes, including two-byte UTF-8, and '+' stays literal. A non-hex
  // digit or an escape cut at the end gives an empty result.
  EXPECT_EQ(UnescapeURI("/a%20b/%C3%A9?x=%2F"), "/a b/é?x=/");
  EXPECT_EQ(UnescapeURI("/a+b"), "/a+b");
  EXPECT_FALSE(UnescapeURI("/bad%zz"));
  EXPECT_FALSE(UnescapeURI("/cut%2"));

  // RedactURI replaces the values of the `token` and `code` query parameters with ***. The name is
  // compared after percent-decoding, while the raw name text is kept. A bare name without '=' is
  // kept, names must match whole (`mytoken` stays), text after '#' is untouched, and a uri without
  // a query is returned unchanged.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/api/files/c/r/f.png?token=eyJhbGciOi.x.y", "/api/files/c/r/f.png?token=***"},
      {"/api/oauth2-redirect?code=abc&state=s1", "/api/oauth2-redirect?code=***&state=s1"},
      {"/p?a=1&tok%65n=secret&token", "/p?a=1&tok%65n=***&token"},
      {"/p?mytoken=1#token=x", "/p?mytoken=1#token=x"},
      {"/no/query", "/no/query"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURI(c.in), c.want) << c.in;
}

// A request entry travels through the app logger into `_logs`, with the
// credential in its URL redacted in both the message and the data.
TEST(RequestLogTest, StoredThroughTheAppLogger) {
  TestApp app;
  // The test app has no `_logs` table until it is created here. Without it, entries go to standard
  // error (see LogsNoTableTest).
  testing::CreateLogsTable(*app);
  auto req = SampleRequest();
  req.uri = "/api/files/posts/r1/a.png?token=secret-jwt";
  // LogRequest hands the built entry to the app logger, which writes in batches. Flush forces the
  // write so the row exists before the query.
  LogRequest(*app, req);
  app->LogsHandler().Flush();
  auto row = app->LogQuery().One();
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Text("message"), "GET /api/files/posts/r1/a.png?token=***");
  // The token value must not appear anywhere in the stored data JSON, not only in the message.
  EXPECT_EQ(row->Text("data").find("secret-jwt"), std::string::npos);
  EXPECT_NE(row->Text("data").find(R"("type":"request")"), std::string::npos);
}

}  // namespace
}  // namespace tw::core
