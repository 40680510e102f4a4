// `kelpford serve --relay` against the Go test relay, the way an app
// developer uses it: a device without a token pairs while it serves, then
// answers the public through the relay's front door (records API and the
// app's files) while admin access stays local; it reports metrics, and it
// comes back online after the relay restarts.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>

#include "e2e/http_client.h"
#include "e2e/run.h"
#include "e2e/tokens.h"
#include "relay/test_relay.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace kf::e2e;
using namespace std::chrono_literals;
using kf::testrelay::TestRelay;

namespace {

// The exact message expected in the JSON "message" field of every 403 the front door returns for
// admin requests, so any change to the server's wording breaks these checks.
const std::string kAdminOnly = "Admin access is only available on the machine itself.";

// Counts non-overlapping matches because each search resumes after the end of the previous match.
// For example, "aa" in "aaaa" gives 2. Callers count Online and Offline lines in output files that
// only grow.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + what.size())) ++n;
  return n;
}

// Opens a new connection for every request and asks for Connection: close, so calls never share
// state. If the connection, the send or the read fails, it returns a default-constructed
// HttpResponse instead of throwing.
HttpResponse Fetch(int port, const std::string& method, const std::string& path, const std::string& token = "",
                   const std::string& body = "") {
  HttpConn c(port);
  if (!c.ok() || !c.Send(RawRequest(method, path, token, body, "Connection: close\r\n"))) return {};
  return c.Read().value_or(HttpResponse{});
}

// Returns "" when the body is not a JSON object or lacks the key. A string value comes back
// without quotes, and any other value is serialized, so {"count":3} with "count" gives "3".
std::string Field(const std::string& body, const std::string& key) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object() || !v.get_object().contains(key)) return "";
  const auto& f = v.at(key);
  return f.is_string() ? std::string(f.get_string()) : json::serialize(f);
}

TEST(RelayServe, PairsWhileServingThenServesThePublicThroughTheRelay) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  TempFolder cwd;
  const fs::path data = cwd.path / ".kelpford" / "data";
  const std::string su = SuperuserToken(data);
  ASSERT_FALSE(su.empty());
  fs::create_directories(cwd.path / "dist");
  // The front-door check of "/" later compares the response body to exactly this file's contents.
  std::ofstream(cwd.path / "dist" / "index.html") << "<h1>notes app</h1>";

  int port = FreePort();
  // The 200ms metrics interval lets the metrics wait below see two reports within its default 30
  // seconds.
  Running serve(StartKelpford({"serve", "--http", "127.0.0.1:" + std::to_string(port), "--relay", relay.RelayURL(),
                               "--metricsEvery", "200ms"},
                              cwd.path));

  // Not linked yet: the backend serves locally and shows the pairing prompt
  // on standard error, keeping standard output for the start and online lines.
  static const std::regex codeRe(R"(  Code: ([A-Z0-9-]+) \(valid for )");
  std::smatch m;
  std::string err;
  // The comma expression keeps the stderr snapshot in err, so the failure message and the match in
  // m both come from that same text. For a line such as "  Code: AB12-CD34 (valid for", m[1] is
  // "AB12-CD34".
  ASSERT_TRUE(WaitFor([&] { return err = serve.Err(), std::regex_search(err, m, codeRe); }, 60s)) << err;
  const std::string code = m[1];
  EXPECT_EQ(Fetch(port, "GET", "/api/health").status, 200);
  // Before pairing, stdout must hold only the single start line, because the Online line is
  // printed only after approval.
  EXPECT_EQ(serve.Out(), "Serving on this device: http://127.0.0.1:" + std::to_string(port) + "\n");

  // Approving the code on the relay is what ends pairing; serve then prints an Online line with
  // the app's address on stdout.
  ASSERT_TRUE(relay.Approve(code, "notes", "https://notes.test"));
  ASSERT_TRUE(WaitFor([&] { return serve.Out().find("  Online: https://notes.test\n") != std::string::npos; }))
      << serve.Out() << serve.Err();
  EXPECT_NE(serve.Err().find("  Connected: this device serves notes at https://notes.test"), std::string::npos);

  // device.json is written by pairing. The test requires a 43-character token and a recovery code,
  // and the token must not appear in either output stream.
  const json::object device = json::parse(Slurp(data / "device.json")).get_object();
  const std::string token(device.at("token").as_string());
  ASSERT_EQ(token.size(), 43u);
  EXPECT_FALSE(device.at("recoveryCode").as_string().empty());
  EXPECT_EQ(serve.Out().find(token), std::string::npos);
  EXPECT_EQ(serve.Err().find(token), std::string::npos);

  // A public collection made locally by the superuser, read by anyone
  // through the front door.
  auto made = Fetch(port, "POST", "/api/collections", su,
                    R"({"name":"notes","listRule":"","viewRule":"","fields":[{"name":"body","type":"text"}]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string notesId = Field(made.body, "id");
  ASSERT_EQ(Fetch(port, "POST", "/api/collections/notes/records", su, R"({"body":"hello world"})").status, 200);
  // Read directly from the database so the by-id case can reach the _superusers collection without
  // using its name.
  const std::string superusersId =
      QueryColumn(data / "data.db", "SELECT id FROM _collections WHERE name = '_superusers'").at(0);

  // The relay's public side: requests sent to this port go through the tunnel to the device.
  const int front = relay.FrontPort();
  auto list = Fetch(front, "GET", "/api/collections/notes/records");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"body\":\"hello world\""), std::string::npos) << list.body;
  auto page = Fetch(front, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>notes app</h1>");

  // Admin access: refused through the relay, allowed on the machine itself.
  struct Case {
    std::string what, path, token;
  };
  // Each path must be refused with 403 and kAdminOnly through the front door, even when a
  // superuser token is sent. The same path on the local port with the superuser token must return
  // 200.
  for (const auto& c : std::vector<Case>{
           {"superuser token", "/api/collections/notes", su},
           {"dashboard path", "/_/", ""},
           {"superusers by name", "/api/collections/_superusers/records", ""},
           {"superusers by id", "/api/collections/" + superusersId + "/records", ""},
       }) {
    auto through = Fetch(front, "GET", c.path, c.token);
    EXPECT_EQ(through.status, 403) << c.what << ": " << through.body;
    EXPECT_EQ(Field(through.body, "message"), kAdminOnly) << c.what;
    auto local = Fetch(port, "GET", c.path, su);
    EXPECT_EQ(local.status, 200) << c.what << ": " << local.body;
  }
  EXPECT_EQ(Field(Fetch(port, "GET", "/api/collections/notes", su).body, "id"), notesId);

  // Metrics: reported at once and then every interval.
  json::object metrics;
  ASSERT_TRUE(WaitFor([&] {
    auto v = relay.Control("GET", "/metrics");
    // At least two reports are needed: one sent at start-up and one after the first interval. Only
    // a snapshot that passes is copied into metrics.
    if (!v.is_object() || v.at("count").to_number<int>() < 2) return false;
    metrics = v.get_object();
    return true;
  })) << json::serialize(metrics);
  EXPECT_EQ(metrics.at("app"), "notes");
  const auto& last = metrics.at("last").as_object();
  EXPECT_TRUE(last.at("os").as_string().starts_with("linux/")) << json::serialize(last);
  EXPECT_FALSE(last.at("version").as_string().empty());
  EXPECT_GT(last.at("diskTotal").to_number<double>(), 0);
  // Free disk space can never exceed the total.
  EXPECT_GE(last.at("diskTotal").to_number<double>(), last.at("diskFree").to_number<double>());

  EXPECT_EQ(serve.Interrupt(), 0) << serve.Err();
}

// A pairing that fails or is cut short ends the relay task only: the
// backend keeps serving locally, and Ctrl+C stops it at once.
TEST(RelayServe, AFailedPairingLeavesTheBackendServingLocally) {
  TestRelay relay;
  REQUIRE_RELAY(relay);
  // The first pass makes the relay answer GET /v1/pairings/ with 401 so pairing fails. The second
  // pass leaves pairing waiting, and Ctrl+C cuts it short.
  for (bool rejected : {true, false}) {
    TempFolder cwd;
    // Without this, the 401 override from the first pass would also reject the second pass.
    relay.ClearOverrides();
    if (rejected) {
      relay.Control("POST", "/override", json::object{{"method", "GET"}, {"path", "/v1/pairings/"}, {"status", 401}});
    }
    int port = FreePort();
    Running serve(
        StartKelpford({"serve", "--http", "127.0.0.1:" + std::to_string(port), "--relay", relay.RelayURL()}, cwd.path));
    ASSERT_TRUE(WaitFor([&] { return serve.Err().find("  Code: ") != std::string::npos; }, 60s)) << serve.Err();
    if (rejected) {
      ASSERT_TRUE(WaitFor([&] { return serve.Err().find("ERROR pairing failed") != std::string::npos; }))
          << serve.Err();
      EXPECT_NE(serve.Err().find("relay rejected the device token"), std::string::npos) << serve.Err();
    }
    EXPECT_EQ(Fetch(port, "GET", "/api/health").status, 200);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(serve.Interrupt(), 0) << serve.Err();
    // Shutdown must not wait on the relay task; Interrupt alone would allow up to 20 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    if (!rejected) {
      // A pairing cut short by Ctrl+C must not be reported as a failure.
      EXPECT_EQ(serve.Err().find("pairing failed"), std::string::npos) << serve.Err();
    }
  }
}

TEST(RelayServe, ComesBackOnlineAfterTheRelayRestarts) {
  TempFolder cwd;
  const std::string apps = (cwd.path / "relay-apps.json").string();
  // The same ports and apps file are reused for every relay started in this test, so each
  // restarted relay listens where the device reconnects.
  const std::vector<std::string> args{"-api",   "127.0.0.1:" + std::to_string(FreePort()),
                                      "-front", "127.0.0.1:" + std::to_string(FreePort()),
                                      "-apps",  apps};
  auto relay = std::make_unique<TestRelay>(args);
  REQUIRE_RELAY(*relay);

  // Pairs ahead of time, so serve below is started without --relay and still has to come online.
  auto connected =
      RunKelpford({"connect", relay->ConnectCode("blog", "https://blog.test"), "--relay", relay->RelayURL()}, cwd.path);
  ASSERT_EQ(connected.status, 0) << connected.err;

  int port = FreePort();
  Running serve(StartKelpford({"serve", "--http", "127.0.0.1:" + std::to_string(port)}, cwd.path));
  ASSERT_TRUE(WaitFor([&] { return Count(serve.Out(), "  Online: https://blog.test\n") == 1; }, 60s))
      << serve.Out() << serve.Err();
  EXPECT_TRUE(serve.Out().starts_with("Serving blog at https://blog.test (on this device: http://127.0.0.1:" +
                                      std::to_string(port) + ")\n"))
      << serve.Out();

  // After round n, the output must hold n Offline lines and n+1 Online lines. For example, after
  // round 2 there are 2 Offline lines and 3 Online lines.
  for (size_t round = 1; round <= 3; ++round) {
    // Destroying the relay drops the tunnel, which serve must report as Offline.
    relay.reset();
    ASSERT_TRUE(WaitFor([&] { return Count(serve.Out(), "  Offline: lost the connection") == round; }))
        << serve.Out();
    relay = std::make_unique<TestRelay>(args);
    ASSERT_TRUE(relay->ok()) << relay->Log();
    ASSERT_TRUE(WaitFor([&] { return Count(serve.Out(), "  Online: https://blog.test\n") == round + 1; }))
        << "round " << round << "\n"
        << serve.Out() << serve.Err();
    // The new relay's front door must reach the device again.
    EXPECT_EQ(Fetch(relay->FrontPort(), "GET", "/api/health").status, 200) << "round " << round;
  }
  // The tunnel's warnings reach standard error; its info lines do not.
  EXPECT_NE(serve.Err().find("disconnected from relay"), std::string::npos) << serve.Err();
  // Only the tunnel's warnings reach stderr, so its INFO lines must not appear there.
  EXPECT_EQ(serve.Err().find("INFO connected to relay"), std::string::npos) << serve.Err();
  EXPECT_EQ(serve.Interrupt(), 0) << serve.Err();
}

}  // namespace
